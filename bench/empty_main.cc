// Benchmark baseline: a program that does nothing, linked as `nuvra` is.
int main() { return 0; }
