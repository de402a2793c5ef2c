// Splitting of delimited strings and directory lists.
