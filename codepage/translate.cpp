// translate.cpp - the in-place byte translation of headers and bodies.
//
// Bodies are translated in 64 KiB blocks, so this loop is the one place where
// translation costs time. Two facts make it cheap: every table leaves 00..7F
// alone, and on x86-64 processors with AVX2 a 256-byte lookup can be done 32
// bytes at a time with byte shuffles. Elsewhere a plain lookup loop is used.
#include "codepage/codepage.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QP_HAVE_AVX2_PATH 1
// glibc's header is C (it uses _Bool, which clang's C++ does not know).
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#define QP_HAVE_GLIBC_CPU_FEATURES 1
#endif
#endif

namespace qp {

namespace {

void translateBytewise(const std::uint8_t* map, unsigned char* bytes, std::size_t count)
{
    // A run of eight ASCII bytes (most of a header, all of a Latin body)
    // needs no lookups at all.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, sizeof word);
        if ((word & kHighBits) == 0) continue;
        unsigned char* p = bytes + i;
        p[0] = map[p[0]];
        p[1] = map[p[1]];
        p[2] = map[p[2]];
        p[3] = map[p[3]];
        p[4] = map[p[4]];
        p[5] = map[p[5]];
        p[6] = map[p[6]];
        p[7] = map[p[7]];
    }
    for (; i < count; ++i) bytes[i] = map[bytes[i]];
}

#ifdef QP_HAVE_AVX2_PATH

// A shuffle looks up 16 entries by the low four bits of each index byte and
// gives 0 where the index has its top bit set. Split the upper half of the
// table into eight rows R0..R7 of 16 entries and keep the differences
// D0 = R0, Dk = Rk ^ R(k-1). For a byte x >= 80 in row j, y = x - 80 is 0..7F
// and y - 16k keeps its top bit clear exactly for k <= j, so the XOR of the
// eight shuffles of Dk by y - 16k is D0 ^ .. ^ Dj = Rj[x & 0F]. Bytes below
// 80 are kept by the final blend, which selects on the top bit of x itself.
__attribute__((target("avx2"))) std::size_t translateWide(const std::uint8_t* map, unsigned char* bytes,
                                                          std::size_t count)
{
    __m256i rows[8];
    __m128i previous = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
        const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(map + 0x80 + 16 * k));
        rows[k] = _mm256_broadcastsi128_si256(_mm_xor_si128(row, previous));
        previous = row;
    }
    const __m256i topBit = _mm256_set1_epi8(static_cast<char>(0x80));
    const __m256i rowStep = _mm256_set1_epi8(16);

    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        auto* p = reinterpret_cast<__m256i*>(bytes + i);
        const __m256i x = _mm256_loadu_si256(p);
        __m256i index = _mm256_xor_si256(x, topBit);
        __m256i result = _mm256_shuffle_epi8(rows[0], index);
        for (int k = 1; k < 8; ++k) {
            index = _mm256_sub_epi8(index, rowStep);
            result = _mm256_xor_si256(result, _mm256_shuffle_epi8(rows[k], index));
        }
        _mm256_storeu_si256(p, _mm256_blendv_epi8(x, result, x));
    }
    return i;
}

// glibc has asked the processor already at start-up; its answer costs
// nothing. (__builtin_cpu_supports would link in a second start-up probe
// that runs in every process, translating or not, and CPUID is slow in a
// virtual machine.)
bool haveAvx2()
{
#if QP_HAVE_GLIBC_CPU_FEATURES
    static const bool available = CPU_FEATURE_ACTIVE(AVX2);
#else
    static const bool available = __builtin_cpu_supports("avx2");
#endif
    return available;
}

#endif

}  // namespace

void translateBuffer(TableNumber table, char* buffer, std::size_t count)
{
    if (static_cast<std::size_t>(table) >= kTableCount || count == 0) return;
    const std::uint8_t* map = translationTable(table).data();
    auto* bytes = reinterpret_cast<unsigned char*>(buffer);
    std::size_t done = 0;
#ifdef QP_HAVE_AVX2_PATH
    if (count >= 32 && haveAvx2()) done = translateWide(map, bytes, count);
#endif
    translateBytewise(map, bytes + done, count - done);
}

}  // namespace qp
