// Windows: a standard output whose reader closed it (as "| more" does when
// it quits) ends varnelo without a message and with exit code 141, as a
// POSIX program ends by SIGPIPE; and "/?" asks for the help.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support/builder.h"
#include "tool/child.h"

namespace {

using varnelo::testing::Child;
using varnelo::testing::ChildResult;
using varnelo::testing::ChildSetup;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::StartChild;
using varnelo::testing::TempDir;
using varnelo::testing::WaitChild;

TEST(ClosedPipe, ListIntoAPipeThatItsReaderClosedEndsQuietly) {
    TempDir scratch, files;
    // Far more rows than the pipe holds.
    ContainerBuilder b(false);
    for (int i = 0; i < 1500; ++i) b.add({"ITEM", "n" + std::to_string(i), std::vector<uint8_t>(1, 'x')});
    const std::string image = files.file("big.img");
    b.write(image);

    const std::string name = "\\\\.\\pipe\\varnelo-closed-" + std::to_string(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
                                     nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
    ChildSetup setup;
    setup.stdout_path = name; // the child's standard output is the pipe's other end
    Child child;
    ASSERT_TRUE(StartChild(SiblingProgram("varnelo"), {"list", image}, scratch.path().string(), setup, &child));
    ASSERT_TRUE(ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) << GetLastError();
    // Read the start of the listing, then quit as a pager does.
    char start[64];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(server, start, sizeof start, &got, nullptr)) << GetLastError();
    EXPECT_EQ(std::string(start, 7), "image: ");
    CloseHandle(server);

    const ChildResult r = WaitChild(&child);
    EXPECT_EQ(r.exit_code, 141) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(ClosedPipe, SlashQuestionMarkPrintsTheHelp) {
    TempDir scratch;
    const ChildResult help = RunChild(SiblingProgram("varnelo"), {"--help"}, scratch.path().string());
    ASSERT_EQ(help.exit_code, 0);
    for (const std::vector<std::string> &args : {std::vector<std::string>{"/?"},
                                                 std::vector<std::string>{"list", "/?"}}) {
        const ChildResult r = RunChild(SiblingProgram("varnelo"), args, scratch.path().string());
        EXPECT_EQ(r.exit_code, 0) << args.back() << ": " << r.err;
        EXPECT_EQ(r.err, "");
        if (args.size() == 1) EXPECT_EQ(r.out, help.out);
        else EXPECT_EQ(r.out.rfind("usage: varnelo [--plugin PATH] [--trace] list ", 0), 0u) << r.out;
    }
}

} // namespace
