// The RC6-32/20 test vectors published with the cipher (16-, 24- and 32-byte
// keys), as one table for every test that needs them. Hex text, byte order as
// stored; Rc6Vector::Bytes() turns a field into bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace varnelo::testing {

struct Rc6Vector {
    std::string_view key;
    std::string_view plain;
    std::string_view cipher;

    // Returns the bytes of an even-length hex text; throws
    // std::invalid_argument on anything else.
    static std::vector<uint8_t> Bytes(std::string_view hex) {
        auto nibble = [](char ch) -> uint8_t {
            if (ch >= '0' && ch <= '9') return static_cast<uint8_t>(ch - '0');
            if (ch >= 'a' && ch <= 'f') return static_cast<uint8_t>(ch - 'a' + 10);
            if (ch >= 'A' && ch <= 'F') return static_cast<uint8_t>(ch - 'A' + 10);
            throw std::invalid_argument("Rc6Vector: not a hex digit");
        };
        if (hex.size() % 2 != 0) throw std::invalid_argument("Rc6Vector: odd hex length");
        std::vector<uint8_t> out(hex.size() / 2);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
        return out;
    }
};

// Names a vector by its key in test output.
inline void PrintTo(const Rc6Vector &v, std::ostream *os) { *os << "key " << v.key; }

inline constexpr Rc6Vector kRc6Vectors[] = {
    {"00000000000000000000000000000000",
     "00000000000000000000000000000000", "8fc3a53656b1f778c129df4e9848a41e"},
    {"0123456789abcdef0112233445566778",
     "02132435465768798a9bacbdcedfe0f1", "524e192f4715c6231f51f6367ea43f18"},
    {"000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000", "6cd61bcb190b30384e8a3f168690ae82"},
    {"0123456789abcdef0112233445566778899aabbccddeeff0",
     "02132435465768798a9bacbdcedfe0f1", "688329d019e505041e52e92af95291d4"},
    {"0000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000", "8f5fbd0510d15fa893fa3fda6e857ec2"},
    {"0123456789abcdef0112233445566778899aabbccddeeff01032547698badcfe",
     "02132435465768798a9bacbdcedfe0f1", "c8241816f0d7e48920ad16a1674e5d48"},
};

} // namespace varnelo::testing
