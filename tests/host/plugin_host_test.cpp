// The built plug-in, loaded and driven exactly as a host does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "support/loader.h"
#include "varnelo.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using varnelo::testing::BuiltPluginPath;
using varnelo::testing::PluginLibrary;

using TextFn = const char *(VARNELO_CALL *)(void);
using VersionFn = uint32_t(VARNELO_CALL *)(void);
using QueryFn = int32_t(VARNELO_CALL *)(const char *);
using InterfaceFn = const ImageOps *(VARNELO_CALL *)(const char *);

template <typename Fn> Fn As(void *p) { return reinterpret_cast<Fn>(p); }

// Each test gets a fresh fixture and so loads the library itself. Pointers from `lib.symbol` or
// `GetInterface` belong to that load and must not be kept past it.
class PluginHost : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use `lib` without
    // checking the load again.
    void SetUp() override { ASSERT_TRUE(lib.load(BuiltPluginPath())) << BuiltPluginPath() << ": " << lib.error(); }
    PluginLibrary lib;
};

TEST_F(PluginHost, IdentityExportsByName) {
    auto type = As<TextFn>(lib.symbol("GetPlugInType"));
    auto name = As<TextFn>(lib.symbol("GetPlugInName"));
    auto version = As<VersionFn>(lib.symbol("GetPlugInVersion"));
    auto author = As<TextFn>(lib.symbol("GetAuthor"));
    auto copyright = As<TextFn>(lib.symbol("GetCopyRight"));
    auto query = As<QueryFn>(lib.symbol("QueryInterface"));
    auto iface = As<InterfaceFn>(lib.symbol("GetInterface"));
    // Stops the test before a missing export is called through a null pointer.
    ASSERT_TRUE(type && name && version && author && copyright && query && iface);

    EXPECT_STREQ(type(), VARNELO_INTERFACE_ID);
    EXPECT_STREQ(name(), "varnelo");
    EXPECT_EQ(version(), 256u);
    // Both names must lead to one function, not two that return equal text; the next check
    // compares the returned pointers, not the characters.
    EXPECT_EQ(reinterpret_cast<void *>(author), reinterpret_cast<void *>(copyright));
    EXPECT_EQ(author(), copyright());
    EXPECT_EQ(query(type()), 0);
    // Another well-formed identifier and a null pointer get the same answer, 189, so null has to
    // be handled as a plain mismatch.
    EXPECT_EQ(query("A336E328-2BDB-425E-8B34-5385B5747264"), 189);
    EXPECT_EQ(query(nullptr), 189);
    EXPECT_EQ(iface(nullptr), nullptr);
    const ImageOps *ops = iface(type());
    ASSERT_NE(ops, nullptr);
    // Asking again gives the same table, not a copy, so hosts can compare the pointers.
    EXPECT_EQ(iface(VARNELO_INTERFACE_ID), ops);
    EXPECT_NE(ops->Img_Open, nullptr);
    EXPECT_NE(ops->Img_Close, nullptr);
    EXPECT_EQ(ops->Img_Open(nullptr), nullptr);
    EXPECT_EQ(ops->Img_Open(""), nullptr);
    // With null handles the close reports a code, while the size query has only 0 to answer with.
    EXPECT_EQ(ops->Img_CloseItem(nullptr, nullptr), 863);
    EXPECT_EQ(ops->Img_GetItemSize(nullptr, nullptr), 0u);
}

// The operations are reached through the table only. The whole export list
// is checked against the binary by tests/check_library_tables.sh.
TEST_F(PluginHost, OperationsAreNotExportedByName) {
    for (const char *name : {"Img_Open", "Img_OpenItem", "Img_GetItemSize", "Img_ReadItemData", "Img_CloseItem",
                             "Img_Close", "DllMain"})
        EXPECT_EQ(lib.symbol(name), nullptr) << name;
}

#if defined(_WIN32)
TEST_F(PluginHost, OrdinalsFollowTheNames) {
    // Listed in ordinal order, which is alphabetical. Ordinals start at 1, so `names[2]`,
    // GetInterface, is ordinal 3; an export added in between would shift the later ones.
    const char *names[] = {"GetAuthor", "GetCopyRight", "GetInterface", "GetPlugInName",
                           "GetPlugInType", "GetPlugInVersion", "QueryInterface"};
    for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(lib.ordinal(i + 1), lib.symbol(names[i])) << names[i];
    EXPECT_EQ(lib.ordinal(8), nullptr);
    EXPECT_EQ(lib.ordinal(1), lib.ordinal(2));
}

// The load notification succeeds for every reason: loading already went
// through process attach; threads started and ended while the DLL is loaded
// go through thread attach and detach; the entry point called directly with
// each reason answers TRUE.
TEST_F(PluginHost, LoadNotificationAlwaysSucceeds) {
    std::thread([] {}).join();
    // The module handle is the address where the DLL is mapped, and the lookup adds no reference,
    // so there is nothing to free.
    auto base = reinterpret_cast<const unsigned char *>(GetModuleHandleA(BuiltPluginPath()));
    ASSERT_NE(base, nullptr);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    // `e_lfanew` and `AddressOfEntryPoint` are offsets from the base, so both need it added.
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    using EntryFn = BOOL(WINAPI *)(HINSTANCE, DWORD, LPVOID);
    auto entry = reinterpret_cast<EntryFn>(const_cast<unsigned char *>(base) + nt->OptionalHeader.AddressOfEntryPoint);
    auto module = reinterpret_cast<HINSTANCE>(const_cast<unsigned char *>(base));
    EXPECT_TRUE(entry(module, DLL_THREAD_ATTACH, nullptr));
    EXPECT_TRUE(entry(module, DLL_THREAD_DETACH, nullptr));
    // From here on `base`, `nt` and `entry` refer to an unmapped module and must not be used.
    lib.unload();
    EXPECT_TRUE(lib.load(BuiltPluginPath())); // detach and attach again
}
#endif

} // namespace
