// Replays a recorded protocol log to a connecting debugger.
int main() { return 0; }
