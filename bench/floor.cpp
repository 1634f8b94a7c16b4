// The cheapest program that links the C library statically and ends with the same status.
int main() { return 1; }
