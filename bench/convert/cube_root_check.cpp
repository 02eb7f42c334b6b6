// The converter's inlined cube roots (their exponent split and put back in the number's bits)
// against the same arithmetic with std::frexp and std::ldexp, bit for bit: every float there
// is, and for doubles every exponent with the mantissas at its ends and a spread between. Run
// by hand after a change to either; it prints what differs and exits 1 if anything does.
//
//   cube_root_check [--threads N] [--mantissas M]   (4 threads, 65,536 mantissas an exponent)
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pipeline.h"

namespace {

using epdconv::cube_root;
using epdconv::cube_root_by_frexp;

// What the float root was before its bits were split in place: the double root by frexp,
// rounded; zero, infinity and NaN their own.
float float_by_frexp(float v) {
    return v == 0 || !std::isfinite(v) ? v + v : static_cast<float>(cube_root_by_frexp(v));
}

std::atomic<std::uint64_t> differing{0};

void report(const char* kind, double v, double got, double want) {
    if (differing.fetch_add(1) < 20) {
        std::printf("%s %a: %a, by frexp %a\n", kind, v, got, want);
    }
}

// Floats whose bits, read as a number, lie in [begin, end).
void check_floats(std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t b = begin; b < end; ++b) {
        const auto v = std::bit_cast<float>(static_cast<std::uint32_t>(b));
        const float got = cube_root(v), want = float_by_frexp(v);
        if (std::bit_cast<std::uint32_t>(got) != std::bit_cast<std::uint32_t>(want)) {
            report("float", v, got, want);
        }
    }
}

// Doubles of both signs with exponents (biased) in [begin, end): the mantissas 0, 1, 2 and
// the largest three, and `spread` more stepping through the rest by a large odd stride.
void check_doubles(int begin, int end, std::uint64_t spread) {
    constexpr std::uint64_t kMantissa = (std::uint64_t{1} << 52) - 1;
    const std::uint64_t stride = kMantissa / (spread + 1) | 1;
    std::vector<std::uint64_t> mantissas{0, 1, 2, kMantissa - 2, kMantissa - 1, kMantissa};
    for (std::uint64_t k = 1; k <= spread; ++k) {
        mantissas.push_back(k * stride & kMantissa);
    }
    for (int e = begin; e < end; ++e) {
        for (const std::uint64_t sign : {std::uint64_t{0}, std::uint64_t{1} << 63}) {
            for (const std::uint64_t m : mantissas) {
                const auto v =
                    std::bit_cast<double>(sign | static_cast<std::uint64_t>(e) << 52 | m);
                const double got = cube_root(v), want = cube_root_by_frexp(v);
                if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want)) {
                    report("double", v, got, want);
                }
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 4;
    std::uint64_t spread = 65536;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--threads" || a == "--mantissas") && i + 1 < argc) {
            const long n = std::strtol(argv[++i], nullptr, 10);
            if (n < 1) {
                std::fprintf(stderr, "cube_root_check: %s wants a positive number\n", a.c_str());
                return 2;
            }
            if (a == "--threads") {
                threads = static_cast<int>(n);
            } else {
                spread = static_cast<std::uint64_t>(n);
            }
        } else {
            std::fprintf(stderr, "usage: cube_root_check [--threads N] [--mantissas M]\n");
            return 2;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    constexpr std::uint64_t kFloats = std::uint64_t{1} << 32;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([=] {
            check_floats(kFloats * t / threads, kFloats * (t + 1) / threads);
            check_doubles(2048 * t / threads, 2048 * (t + 1) / threads, spread);
        });
    }
    for (std::thread& t : pool) {
        t.join();
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu floats and %llu doubles in %.1f s: %llu differ\n",
                static_cast<unsigned long long>(kFloats),
                static_cast<unsigned long long>(2048 * 2 * (spread + 6)), s,
                static_cast<unsigned long long>(differing.load()));
    return differing.load() == 0 ? 0 : 1;
}
