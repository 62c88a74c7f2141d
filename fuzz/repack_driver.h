// One input through unpack and pack in memory, for the repack harness and
// the tests' replay of the corpus: an input that the archive library
// accepts must come back byte for byte through its parts (item bytes, side
// file, manifest text), and with one item replaced, every other record must
// read as before and the replaced one its new bytes; and through a record
// added, one removed and one renamed, every other record must read as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnelo::fuzzing {

// The container that an input describes, as the other harnesses read it
// (driver.h): the bytes after the flag byte, enciphered region by region
// when bit 0 of the flag is set.
std::vector<uint8_t> RepackContainer(const uint8_t *data, size_t size);

struct RepackOutcome {
    bool accepted = false; // the archive library opened the container
    std::string failure;   // the first check that did not hold; empty when all held
};

RepackOutcome DriveRepack(const uint8_t *data, size_t size);

} // namespace varnelo::fuzzing
