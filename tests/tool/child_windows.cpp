#include "tool/child.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cwchar>
#include <fstream>
#include <thread>
#include <iterator>

namespace varnelo::testing {
namespace {

// Binary mode keeps CR LF pairs as the child wrote them; a file that cannot be opened reads as
// empty text.
std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Quotes one argument so that the C runtime's command-line parser gives it
// back unchanged: backslashes count only before a quote.
std::string Quote(const std::string &arg) {
    // An empty argument needs the quotes too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == '\\') {
            ++i;
            ++slashes;
        }
        if (i == arg.size()) {
            out.append(slashes * 2, '\\');
            break;
        }
        if (arg[i] == '"') {
            // Doubled, plus one to escape the quote itself: the one backslash in x\"y becomes
            // three.
            out.append(slashes * 2 + 1, '\\');
        } else {
            out.append(slashes, '\\');
        }
        out += arg[i];
    }
    return out + "\"";
}

// `text` as UTF-16 for the wide functions: read as UTF-8 when it is valid
// UTF-8 (the tools' own code page), in this process's code page otherwise.
std::wstring Wide(const std::string &text) {
    UINT page = CP_UTF8;
    // The strict flag makes invalid UTF-8 give 0. Empty text gives 0 as well, which the next test
    // keeps apart from a failure.
    int n = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n == 0 && !text.empty()) {
        page = CP_ACP;
        n = MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    }
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

HANDLE Inheritable(const std::string &path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// This process's environment with `settings` ("NAME=VALUE") over it, in the
// form CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT. Names match
// without regard to case, as Windows has them; "NAME=" takes NAME out.
std::wstring EnvironmentWith(const std::vector<std::string> &settings) {
    std::vector<std::wstring> entries;
    if (wchar_t *block = GetEnvironmentStringsW()) {
        for (const wchar_t *p = block; *p != L'\0'; p += wcslen(p) + 1) entries.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    // The system's own entries, such as "=C:=C:\x", begin with '='.
    auto name_of = [](const std::wstring &entry) { return entry.substr(0, entry.find(L'=', 1)); };
    for (const std::string &setting : settings) {
        const std::wstring wide = Wide(setting);
        const std::wstring name = name_of(wide);
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const std::wstring &e) { return _wcsicmp(name_of(e).c_str(), name.c_str()) == 0; }),
                      entries.end());
        if (wide.size() > name.size() + 1) entries.push_back(wide);
    }
    std::wstring block;
    for (const std::wstring &entry : entries) {
        block += entry;
        block += L'\0';
    }
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return block;
}

std::string SelfDir() {
    char self[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    std::string dir(self, n);
    const size_t cut = dir.find_last_of("\\/");
    // C:\b\tests.exe gives C:\b; a name without a separator gives the current folder.
    return cut == std::string::npos ? "." : dir.substr(0, cut);
}

} // namespace

bool StartChild(const std::string &program, const std::vector<std::string> &args, const std::string &scratch,
                const ChildSetup &setup, Child *child) {
    child->setup = setup;
    child->out_path = setup.stdout_path.empty() ? scratch + "\\child.out" : setup.stdout_path;
    child->err_path = scratch + "\\child.err";
    std::string command = Quote(program);
    for (const std::string &a : args) command += " " + Quote(a);

    HANDLE in = INVALID_HANDLE_VALUE;
    if (setup.stdin_pipe) {
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        HANDLE writer = nullptr;
        if (!CreatePipe(&in, &writer, &sa, 0)) return false;
        SetHandleInformation(writer, HANDLE_FLAG_INHERIT, 0); // the child gets the reading end alone
        child->stdin_writer = reinterpret_cast<intptr_t>(writer);
    } else {
        in = Inheritable(setup.stdin_path.empty() ? "NUL" : setup.stdin_path, GENERIC_READ, OPEN_EXISTING);
    }
    HANDLE out = Inheritable(child->out_path, GENERIC_WRITE, setup.stdout_path.empty() ? CREATE_ALWAYS : OPEN_EXISTING);
    HANDLE err = Inheritable(child->err_path, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    // The wide form, so that UTF-8 arguments reach a tool whose code page is
    // UTF-8 unchanged, whatever this process's code page is.
    std::wstring wide_command = Wide(command);
    const std::wstring wide_cwd = Wide(setup.cwd);
    std::wstring environment;
    if (!setup.env.empty()) environment = EnvironmentWith(setup.env);
    const BOOL started = CreateProcessW(Wide(program).c_str(), wide_command.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, environment.empty() ? nullptr : environment.data(),
                                        setup.cwd.empty() ? nullptr : wide_cwd.c_str(), &si, &pi);
    for (HANDLE h : {in, out, err})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!started) {
        if (child->stdin_writer != -1) CloseHandle(reinterpret_cast<HANDLE>(child->stdin_writer));
        child->stdin_writer = -1;
        return false;
    }
    child->pid = static_cast<int>(pi.dwProcessId);
    child->process = pi.hProcess;
    child->thread = pi.hThread;
    return true;
}

ChildResult WaitChild(Child *child) {
    ChildResult result;
    // The feed runs beside the wait, so that a child that stops reading
    // cannot hold it up.
    std::thread feeder;
    if (child->stdin_writer != -1) {
        HANDLE writer = reinterpret_cast<HANDLE>(child->stdin_writer);
        child->stdin_writer = -1;
        feeder = std::thread([writer, data = child->setup.stdin_data] {
            for (size_t done = 0; done < data.size();) {
                DWORD put = 0;
                const DWORD n = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1 << 16));
                if (!WriteFile(writer, data.data() + done, n, &put, nullptr) || put == 0) break;
                done += put;
            }
            CloseHandle(writer);
        });
    }
    HANDLE process = static_cast<HANDLE>(child->process);
    if (WaitForSingleObject(process, INFINITE) == WAIT_OBJECT_0) {
        DWORD code = 0;
        if (GetExitCodeProcess(process, &code)) result.exit_code = static_cast<int>(code);
    } else {
        ADD_FAILURE() << "cannot wait for child " << child->pid << ": error " << GetLastError();
    }
    if (feeder.joinable()) feeder.join();
    CloseHandle(static_cast<HANDLE>(child->thread));
    CloseHandle(process);
    child->process = child->thread = nullptr;
    child->pid = -1;
    if (child->setup.stdout_path.empty()) result.out = Slurp(child->out_path);
    result.err = Slurp(child->err_path);
    return result;
}

bool KillChild(const Child &child) { return TerminateProcess(static_cast<HANDLE>(child.process), 137) != 0; }

bool ChildEnded(const Child &child) {
    return WaitForSingleObject(static_cast<HANDLE>(child.process), 0) != WAIT_TIMEOUT;
}

std::string SiblingProgram(const std::string &name) { return SelfDir() + "\\" + name + ".exe"; }

std::string PluginPathForChild() { return SelfDir() + "\\varnelo.dll"; }

// Hashes the file in this process through CNG, with all of it in memory, so no scratch folder is
// needed. Any failed hashing call gives "".
std::string SystemSha256(const std::string &path, const std::string &) {
    const std::string bytes = Slurp(path);
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return "";
    BCRYPT_HASH_HANDLE hash = nullptr;
    UCHAR digest[32];
    // Each step runs only if the ones before it worked. A negative status is a failure.
    bool ok = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
    ok = ok && BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char *>(bytes.data())),
                              static_cast<ULONG>(bytes.size()), 0) >= 0;
    ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
    // The hash goes before the provider it was made from, and is null if its creation failed.
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return "";
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (UCHAR b : digest) {
        // High half first: 0xA7 gives a, then 7. The 32 bytes make 64 characters.
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

} // namespace varnelo::testing
