// GCC's -fsanitize-coverage=trace-cmp also traces floating-point
// comparisons, which libFuzzer's runtime does not define.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
