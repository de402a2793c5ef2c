// Rates for the benchmarks: how many calls per second a loop makes.
#ifndef TESTS_BENCH_RATE_H
#define TESTS_BENCH_RATE_H

#include <chrono>

// Calls BODY (i) for i in [0, N) and returns the calls per second.
template<typename F>
double
per_second (long n, F &&body)
{
  auto start = std::chrono::steady_clock::now ();
  for (long i = 0; i < n; i++)
    body (i);
  std::chrono::duration<double> took = std::chrono::steady_clock::now () - start;
  return n / took.count ();
}

#endif
