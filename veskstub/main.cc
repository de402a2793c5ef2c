// Entry point of the server.
int main() { return 0; }
