#pragma once

#include "core/Error.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

// What every fuzz target defines: libFuzzer calls these, and so does the replay driver that the
// tests use to run the corpora without libFuzzer.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace tavolen::fuzz {

inline QByteArray bytes(const std::uint8_t *data, std::size_t size)
{
    return {reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)};
}

// Ends the run as a crash, which libFuzzer reports with the input that caused it.
[[noreturn]] inline void failure(const char *what)
{
    std::fprintf(stderr, "fuzz target: %s\n", what);
    std::abort();
}

// Decodes, writes what was decoded and decodes that again: the second reading must give the same
// value. `decode` throws for input that is not a value; that is not a failure.
template<typename Decode, typename Encode>
void checkRoundTrip(const QByteArray &input, Decode decode, Encode encode, const char *what)
{
    using Value = decltype(decode(input));
    std::optional<Value> value;
    try {
        value = decode(input);
    } catch (const tavolen::core::Error &) {
        return;
    }
    if (decode(encode(*value)) != *value) {
        failure(what);
    }
}

} // namespace tavolen::fuzz
