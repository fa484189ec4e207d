// STUB: replaced by the real runner.
int main() { return 1; }
