// Folders that varnelo 1.2.0's unpack made (tests/tool/golden/unpack-1.2.0:
// tags with NULs, trailing spaces and a byte that is no UTF-8, and in the
// plain one uninterpreted record bytes that are not zero), each beside the
// container it was made from: pack puts them back byte for byte, and an
// unpack of the result writes each record's fields as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/builder.h"
#include "tool/child.h"
#include "tool/files.h"

namespace {

using varnelo::testing::ReadAll;
namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

TEST(ManifestForm, UnpackOfOneTwoZeroPacksIdentically) {
    const fs::path golden = fs::path(VARNELO_GOLDEN_DIR) / "unpack-1.2.0";
    TempDir scratch, files;
    for (const char *form : {"plain", "enciphered"}) {
        SCOPED_TRACE(form);
        const std::string old = ReadAll(golden / form / "varnelo.manifest.json");
        ASSERT_NE(old.find("\"record\": \""), std::string::npos) << "a manifest in 1.2.0's form";
        const fs::path out = files.path() / (std::string(form) + ".img");
        const ChildResult packed =
            RunChild(SiblingProgram("varnelo"), {"pack", (golden / form).string(), "-o", out.string(), "-q"},
                     scratch.path().string());
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        EXPECT_TRUE(ReadAll(out) == ReadAll(golden / (std::string(form) + ".img")));

        const fs::path dir = files.path() / form;
        const ChildResult unpacked =
            RunChild(SiblingProgram("varnelo"), {"unpack", out.string(), "-d", dir.string(), "-q"}, scratch.path().string());
        ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
        const std::string now = ReadAll(dir / "varnelo.manifest.json");
        EXPECT_EQ(now.find("\"record\""), std::string::npos);
        EXPECT_NE(now.find("\"maintype\": \"A\\\\0B\", \"subtype\": \"\\\\0\\\\0c\", \"filelen\": 333, \"storelen\": 333"),
                  std::string::npos)
            << now;
        EXPECT_NE(now.find("\"maintype\": \"MEADOW\\\\x20\\\\x20\", \"subtype\": \"x\\\\xff\""), std::string::npos) << now;
        EXPECT_EQ(now.find("\"extra\"") != std::string::npos, std::string(form) == "plain") << now;
    }
}

} // namespace
