// A load, a store and a division: each is instrumented by the usual sanitizers.
int probe(int* values, int n) {
    values[0] = n;
    return values[n] / n;
}
