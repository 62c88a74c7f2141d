// Identity exports and interface negotiation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "container/image.h"
#include "container/items.h"
#include "container/read.h"
#include "varnelo.h"

namespace {

// Checks the library's exported identity texts, then feeds the identifier below to QueryInterface
// and GetInterface, which must agree on every text tried: 0 with a table for an exact match, 189
// with a null pointer otherwise. The table handed out is then compared, member by member, with the
// exported functions.
const char kId[] = "A336E328-2BDB-425e-8B34-5385B5747264";

TEST(Identity, ConstantTexts) {
    EXPECT_STREQ(GetPlugInType(), kId);
    EXPECT_EQ(std::strlen(GetPlugInType()), 36u);
    EXPECT_STREQ(GetPlugInName(), "varnelo");
    EXPECT_EQ(GetPlugInVersion(), 256u);
    ASSERT_NE(GetAuthor(), nullptr);
    EXPECT_GT(std::strlen(GetAuthor()), 0u);
    // EXPECT_EQ on two char pointers compares addresses, so both calls must return the same stored
    // text; equal characters at different addresses would fail.
    EXPECT_EQ(GetAuthor(), GetCopyRight());
    EXPECT_EQ(GetPlugInType(), GetPlugInType()); // one stored text
}

TEST(Identity, TypeTextIsAcceptedByNegotiation) {
    EXPECT_EQ(QueryInterface(GetPlugInType()), 0);
    EXPECT_NE(GetInterface(GetPlugInType()), nullptr);
}

TEST(Identity, IdentifierMatchingIsExact) {
    const std::string id = kId;
    std::string upper_e = id;
    upper_e[17] = 'E'; // the one lower-case letter
    // Stops the test if kId changes so that index 17 is no longer this letter, since upper_e might
    // then equal id and be wrongly expected to fail.
    ASSERT_EQ(id[17], 'e');

    std::vector<std::string> rejected = {"", upper_e, id + "0", id + " ", id + "-", " " + id,
                                         "a336e328-2bdb-425e-8b34-5385b5747264"};
    // Adds the prefixes of 1 to 35 characters, which a comparison bounded by the caller's length
    // would accept.
    for (size_t len = 1; len < id.size(); ++len) rejected.push_back(id.substr(0, len));
    for (const std::string &text : rejected) {
        EXPECT_EQ(QueryInterface(text.c_str()), 189) << "[" << text << "]";
        EXPECT_EQ(GetInterface(text.c_str()), nullptr) << "[" << text << "]";
    }
    EXPECT_EQ(QueryInterface(nullptr), 189);
    EXPECT_EQ(GetInterface(nullptr), nullptr);
    EXPECT_EQ(QueryInterface(id.c_str()), 0); // a copy, not the stored pointer
}

TEST(Identity, TableIsStableAndInSlotOrder) {
    const ImageOps *first = GetInterface(kId);
    ASSERT_NE(first, nullptr);
    // A refused request between two good ones must not disturb the table.
    EXPECT_EQ(GetInterface("nope"), nullptr);
    const ImageOps *second = GetInterface(kId);
    EXPECT_EQ(first, second);
    static_assert(sizeof(ImageOps) == 6 * sizeof(void *), "six pointers and nothing else");
    EXPECT_EQ(second->Img_Open, &Img_Open);
    EXPECT_EQ(second->Img_OpenItem, &Img_OpenItem);
    EXPECT_EQ(second->Img_GetItemSize, &Img_GetItemSize);
    EXPECT_EQ(second->Img_ReadItemData, &Img_ReadItemData);
    EXPECT_EQ(second->Img_CloseItem, &Img_CloseItem);
    EXPECT_EQ(second->Img_Close, &Img_Close);
}

} // namespace
