// MIREO_BENCH_SHORT set (to anything but 0): a few iterations only. `make test` runs every benchmark once so, to
// show that each still runs; its figures are not judged.
const value = process.env.MIREO_BENCH_SHORT;
export const SHORT = value !== undefined && value !== '' && value !== '0';

/* `full`, or `brief` in the short mode. */
export const iterations = (full, brief) => (SHORT ? brief : full);
