// LorvaneSetUP.exe, run and read as Windows sees it. TARVIK_SETUP_EXE names
// the program.
#ifndef UNICODE
#define UNICODE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The path comes from the environment so that the tests can be pointed at whichever build is
// wanted. The failure is recorded with ADD_FAILURE because the ASSERT macros need a function
// returning void; the caller therefore goes on with an empty path, in a test already marked as
// failed.
std::wstring setupExe() {
    const wchar_t* v = _wgetenv(L"TARVIK_SETUP_EXE");
    if (!v || !*v) {
        ADD_FAILURE() << "TARVIK_SETUP_EXE is not set";
        return {};
    }
    return v;
}

// Converts in two calls: the first, without a buffer, returns the size, the second fills it. The
// length is passed explicitly, so no terminator is counted. Empty text is answered first because
// WideCharToMultiByte treats a length of 0 as an error.
std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Travels through the LPARAM of EnumWindows: the process to look for goes in, the count comes out.
struct WindowSearch {
    DWORD pid;
    int found;
};

BOOL CALLBACK countWindows(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->pid) ++search->found;
    // TRUE keeps the enumeration going; FALSE would stop it at the first window on the desktop,
    // whoever owns it.
    return TRUE;
}

// EnumWindows visits top-level windows whether visible or not, so a window created but never shown
// counts too. It returns only after the last callback, which is why the search can live on the
// stack.
int windowsOf(DWORD pid) {
    WindowSearch search{pid, 0};
    EnumWindows(countWindows, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// When ok is true, info holds open process and thread handles, which waitFor closes. When the
// start failed, there is nothing to wait for and info must not be passed on.
struct Started {
    PROCESS_INFORMATION info{};
    bool ok = false;
};

Started start(const std::wstring& exe, const std::wstring& arguments) {
    Started s;
    // The quotes keep a path with blanks together as one argument. The arguments are appended as
    // they are, so a case that needs quoting brings its own quotes.
    std::wstring line = L"\"" + exe + L"\"";
    if (!arguments.empty()) line += L" " + arguments;
    // CreateProcessW may write into its command line, so it gets a modifiable copy with its own
    // terminator instead of the string's data.
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // Asked to show itself, the program must still show nothing.
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    s.ok = CreateProcessW(exe.c_str(), buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &s.info) != FALSE;
    return s;
}

// Waits for the process, looking for its windows all the while. The bound is
// a safety net for a program that hangs, not a measure of speed.
struct Ended {
    bool ended = false;
    // STILL_ACTIVE is not 0, so a program that never ended cannot pass for one that ended with
    // success.
    DWORD exitCode = STILL_ACTIVE;
    int windowsSeen = 0;
};

Ended waitFor(const PROCESS_INFORMATION& info) {
    Ended e;
    // 6000 rounds of 10 ms each allow about a minute. The highest count of all rounds is kept, so
    // a window that was seen once still counts after it has been closed.
    for (int i = 0; i < 6000; ++i) {
        e.windowsSeen = std::max(e.windowsSeen, windowsOf(info.dwProcessId));
        if (WaitForSingleObject(info.hProcess, 10) == WAIT_OBJECT_0) {
            e.ended = true;
            break;
        }
    }
    // The exit code is read before a hanging program is terminated; the other way round, the 1
    // given to TerminateProcess could be reported as the program's own result.
    GetExitCodeProcess(info.hProcess, &e.exitCode);
    if (!e.ended) TerminateProcess(info.hProcess, 1);
    // Both handles end here, so a started process can be passed to waitFor only once.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return e;
}

// The program's resources, read as data.
class Resources {
public:
    // Loading as a data file maps the program without running its code or resolving its imports,
    // so a test built for another processor width can read it as well.
    explicit Resources(const std::wstring& exe)
        : module_(LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE)) {}
    ~Resources() {
        if (module_) FreeLibrary(module_);
    }
    // The object owns the module handle; a copy would free it a second time.
    Resources(const Resources&) = delete;
    Resources& operator=(const Resources&) = delete;

    bool loaded() const { return module_ != nullptr; }

    // Returns a copy of the bytes, which stays valid after the module is freed. A resource that
    // does not exist gives an empty vector, so callers check for that before they index.
    std::vector<uint8_t> get(LPCWSTR type, LPCWSTR name) const {
        HRSRC found = FindResourceW(module_, name, type);
        if (!found) return {};
        HGLOBAL data = LoadResource(module_, found);
        const auto* bytes = static_cast<const uint8_t*>(LockResource(data));
        return bytes ? std::vector<uint8_t>(bytes, bytes + SizeofResource(module_, found)) : std::vector<uint8_t>{};
    }

    // Resource types, as numbers (named types as -1).
    std::set<int> types() const {
        std::set<int> out;
        EnumResourceTypesW(module_, collectType, reinterpret_cast<LONG_PTR>(&out));
        return out;
    }

    // Numbered names are returned as # and the number, so the resource with id 1 appears as "#1".
    // A type the program does not have gives an empty list.
    std::vector<std::wstring> names(LPCWSTR type) const {
        std::vector<std::wstring> out;
        EnumResourceNamesW(module_, type, collectName, reinterpret_cast<LONG_PTR>(&out));
        return out;
    }

private:
    static BOOL CALLBACK collectType(HMODULE, LPWSTR type, LONG_PTR param) {
        // Windows passes either a pointer to a name or a small number in the pointer's place;
        // IS_INTRESOURCE tells them apart, and only a number may be cast. All named types fall
        // together into -1, which is enough to show that one exists.
        const int number = IS_INTRESOURCE(type) ? static_cast<int>(reinterpret_cast<ULONG_PTR>(type)) : -1;
        reinterpret_cast<std::set<int>*>(param)->insert(number);
        return TRUE;
    }
    static BOOL CALLBACK collectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
        auto* out = reinterpret_cast<std::vector<std::wstring>*>(param);
        out->push_back(IS_INTRESOURCE(name) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name)) : name);
        return TRUE;
    }

    HMODULE module_;
};

// One node of a version block: key, value bytes, text flag, children.
struct VersionNode {
    std::wstring key;
    // Raw bytes for text and binary values alike; textValue turns them into a string.
    std::vector<uint8_t> value;
    // The length as the block states it: characters when type is 1, bytes otherwise. It can
    // therefore differ from value.size().
    uint16_t valueLength = 0;
    uint16_t type = 0;
    std::vector<VersionNode> children;
};

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40. Offsets are counted from the start
// of the block, so the block has to be parsed from its first byte for the padding to come out
// right.
size_t align4(size_t n) { return (n + 3) & ~size_t(3); }

// Parses the node at `at` (within `end`); false when the block is malformed.
bool parseNode(const std::vector<uint8_t>& data, size_t at, size_t end, VersionNode& node, size_t& next) {
    // A node opens with three 16-bit words: its whole length, the length of its value, and its
    // type. The key and value of `node` are replaced but children are appended, so the caller
    // passes a fresh node.
    if (at + 6 > end) return false;
    uint16_t length, valueLength, type;
    std::memcpy(&length, &data[at], 2);
    std::memcpy(&valueLength, &data[at + 2], 2);
    std::memcpy(&type, &data[at + 4], 2);
    // The length includes the header, so less than 6 is impossible; refusing it also means that
    // each child moves the parser forward. A child is bounded by its parent's end, not just by the
    // end of the data.
    if (length < 6 || at + length > end) return false;
    const size_t nodeEnd = at + length;
    size_t p = at + 6;
    node.key.clear();
    for (;;) {
        // The key has no stored length and runs to a null character, so each step first checks
        // that two more bytes belong to this node.
        if (p + 2 > nodeEnd) return false;
        wchar_t c;
        std::memcpy(&c, &data[p], 2);
        p += 2;
        if (c == 0) break;
        node.key += c;
    }
    // The value starts on a 4-byte boundary. For the root, 6 header bytes and the 16 characters of
    // VS_VERSION_INFO with its null end at 38, so the value begins at 40; its 52 bytes end at 92,
    // where the first child starts.
    p = align4(p);
    node.type = type;
    node.valueLength = valueLength;
    // Text values count characters, binary ones bytes.
    const size_t valueBytes = type == 1 ? size_t(valueLength) * 2 : valueLength;
    if (p + valueBytes > nodeEnd) return false;
    node.value.assign(data.begin() + p, data.begin() + p + valueBytes);
    p = align4(p + valueBytes);
    // What remains of the node is children. The padding between two of them is not part of either
    // length, hence the rounding; after the last child it may carry p past nodeEnd, which simply
    // ends the loop.
    while (p < nodeEnd) {
        VersionNode child;
        size_t after = 0;
        if (!parseNode(data, p, nodeEnd, child, after)) return false;
        node.children.push_back(std::move(child));
        p = align4(after);
    }
    next = nodeEnd;
    return true;
}

// Drops the terminator that the stored value may include, so that "1.00" kept as five characters
// compares equal to the plain four. An empty value gives an empty string.
std::wstring textValue(const VersionNode& node) {
    std::wstring out(node.value.size() / 2, L'\0');
    std::memcpy(out.data(), node.value.data(), out.size() * 2);
    while (!out.empty() && out.back() == L'\0') out.pop_back();
    return out;
}

// Keeps order and duplicates, so comparing the result with a list also checks how many children
// there are and how they are arranged.
std::vector<std::wstring> keysOf(const VersionNode& node) {
    std::vector<std::wstring> out;
    for (const auto& c : node.children) out.push_back(c.key);
    return out;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// vector, which the caller has to catch by checking the size.
std::vector<uint8_t> readFile(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Copies instead of casting, since headers in a file need not be aligned for T. The second
// comparison catches a sum that wraps: an offset of -1 converted to size_t would otherwise give a
// small end and pass the first one. On false, out is left untouched.
template <class T>
bool readAt(const std::vector<uint8_t>& data, size_t at, T& out) {
    if (at + sizeof(T) > data.size() || at + sizeof(T) < at) return false;
    std::memcpy(&out, &data[at], sizeof(T));
    return true;
}

}  // namespace

TEST(SetupProgram, EndsAtOnceWithoutAWindowWhateverItsArguments) {
    const std::wstring exe = setupExe();
    // No arguments, a switch, several words, a quoted path with blanks, characters outside ASCII,
    // and a line of 4000 characters: none of them may change the outcome.
    const std::wstring cases[] = {
        L"",
        L"/S",
        L"a b c",
        L"\"C:\\Program Files\\Lorvane\" /install /quiet",
        L"--\u00e9l\u00e8ve \u4e2d\u6587",
        std::wstring(4000, L'x'),
    };
    for (const std::wstring& arguments : cases) {
        // Only the first 40 characters go into the trace, so a failure in the long case stays
        // readable.
        SCOPED_TRACE(utf8(arguments.substr(0, 40)));
        Started s = start(exe, arguments);
        ASSERT_TRUE(s.ok) << "CreateProcess failed with " << GetLastError();
        const Ended e = waitFor(s.info);
        EXPECT_TRUE(e.ended) << "the program did not end";
        EXPECT_EQ(e.exitCode, 0u);
        EXPECT_EQ(e.windowsSeen, 0) << "the program made a window";
    }
}

TEST(SetupProgram, SeveralCopiesAtOnceEachEndOnTheirOwn) {
    const std::wstring exe = setupExe();
    std::vector<Started> copies;
    // All eight are started before the first is waited for, so that they can run side by side. Odd
    // ones get no arguments, even ones a text of their own such as "copy 2".
    for (int i = 0; i < 8; ++i) {
        copies.push_back(start(exe, i % 2 ? L"" : L"copy " + std::to_wstring(i)));
        ASSERT_TRUE(copies.back().ok) << "CreateProcess failed with " << GetLastError();
    }
    for (size_t i = 0; i < copies.size(); ++i) {
        SCOPED_TRACE(i);
        const Ended e = waitFor(copies[i].info);
        EXPECT_TRUE(e.ended);
        EXPECT_EQ(e.exitCode, 0u);
        EXPECT_EQ(e.windowsSeen, 0);
    }
}

TEST(SetupProgram, VersionBlockHoldsExactlyItsEntries) {
    Resources res(setupExe());
    ASSERT_TRUE(res.loaded());
    EXPECT_EQ(res.names(RT_VERSION), std::vector<std::wstring>{L"#1"});
    const std::vector<uint8_t> block = res.get(RT_VERSION, MAKEINTRESOURCEW(1));
    ASSERT_FALSE(block.empty());
    VersionNode root;
    size_t end = 0;
    ASSERT_TRUE(parseNode(block, 0, block.size(), root, end)) << "malformed version block";
    EXPECT_EQ(root.key, L"VS_VERSION_INFO");

    ASSERT_EQ(root.value.size(), sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, root.value.data(), sizeof(fixed));
    EXPECT_EQ(fixed.dwSignature, 0xFEEF04BDu);
    // The high word is the major number and the low word the minor one, so 0x00010000 with 0 in
    // the lower half reads 1.0.0.0. The string table below states the same version as 1.00.
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed.dwFileVersionLS, 0u);
    EXPECT_EQ(fixed.dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed.dwProductVersionLS, 0u);
    EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed.dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
    // A flag means something only where the mask has its bit set, so the two are combined before
    // comparing; debug, prerelease and similar marks must be off.
    EXPECT_EQ(fixed.dwFileFlags & fixed.dwFileFlagsMask, 0u);

    EXPECT_EQ(keysOf(root), (std::vector<std::wstring>{L"StringFileInfo", L"VarFileInfo"}));
    for (const VersionNode& child : root.children) {
        if (child.key == L"StringFileInfo") {
            // The key is the language and code page in hexadecimal: 0409 and 04B0, which is 1200.
            // The Translation value below has to name the same pair. It is asserted because
            // children[0] is used next.
            ASSERT_EQ(keysOf(child), std::vector<std::wstring>{L"040904B0"}) << "one string table, US English, Unicode";
            std::map<std::wstring, std::wstring> strings;
            for (const VersionNode& s : child.children[0].children) {
                // The map would silently drop a repeated key, so the result of emplace is checked
                // as well as the final comparison.
                EXPECT_TRUE(strings.emplace(s.key, textValue(s)).second) << utf8(s.key) << " twice";
            }
            const std::map<std::wstring, std::wstring> expected = {
                {L"FileVersion", L"1.00"},
                {L"ProductVersion", L"1.00"},
                {L"ProductName", L"LorvaneSetUP"},
                {L"InternalName", L"LorvaneSetUP"},
                {L"OriginalFilename", L"LorvaneSetUP.exe"},
            };
            EXPECT_EQ(strings, expected);
        } else if (child.key == L"VarFileInfo") {
            ASSERT_EQ(keysOf(child), std::vector<std::wstring>{L"Translation"});
            const VersionNode& t = child.children[0];
            // Two 16-bit words make one pair. A longer value would list further translations, a
            // shorter one would make the reads below run past its end.
            ASSERT_EQ(t.value.size(), 4u) << "one language and code page";
            uint16_t language, codePage;
            std::memcpy(&language, &t.value[0], 2);
            std::memcpy(&codePage, &t.value[2], 2);
            EXPECT_EQ(language, 0x409);
            EXPECT_EQ(codePage, 1200);
        }
    }
}

TEST(SetupProgram, IconGroupOfThreeImages) {
    Resources res(setupExe());
    ASSERT_TRUE(res.loaded());
    EXPECT_EQ(res.names(RT_GROUP_ICON), std::vector<std::wstring>{L"#1"});
    // Nothing but the icon and the version block.
    EXPECT_EQ(res.types(), (std::set<int>{static_cast<int>(reinterpret_cast<ULONG_PTR>(RT_ICON)),
                                          static_cast<int>(reinterpret_cast<ULONG_PTR>(RT_GROUP_ICON)),
                                          static_cast<int>(reinterpret_cast<ULONG_PTR>(RT_VERSION))}));

    const std::vector<uint8_t> group = res.get(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
    ASSERT_GE(group.size(), 6u);
    uint16_t reserved, type, count;
    std::memcpy(&reserved, &group[0], 2);
    std::memcpy(&type, &group[2], 2);
    std::memcpy(&count, &group[4], 2);
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(type, 1) << "an icon group, not a cursor group";
    ASSERT_EQ(count, 3);
    // A 6-byte header is followed by 14 bytes for each image, 48 in all here. Every entry read in
    // the loop depends on this size being right.
    ASSERT_EQ(group.size(), 6u + 14u * count);

    // (width, height, colours) of each image, from the group and from the image itself.
    std::multiset<std::tuple<int, int, int>> listed, drawn;
    for (int i = 0; i < count; ++i) {
        const uint8_t* e = &group[6 + 14 * i];
        // The width and height are single bytes, in which 256 does not fit; the format writes it
        // as 0.
        const int width = e[0] ? e[0] : 256, height = e[1] ? e[1] : 256;
        uint16_t planes, bits, id;
        std::memcpy(&planes, e + 4, 2);
        std::memcpy(&bits, e + 6, 2);
        std::memcpy(&id, e + 12, 2);
        // A colour count of 0 leaves the number to the bit depth: 4 bits give 16 colours. From 8
        // bits up, 0 is kept as it is.
        const int colours = e[2] ? e[2] : (bits < 8 ? 1 << bits : 0);
        listed.emplace(width, height, colours);

        // The last word of an entry is the id of the RT_ICON resource holding the picture, which
        // links the group to its images.
        const std::vector<uint8_t> image = res.get(RT_ICON, MAKEINTRESOURCEW(id));
        ASSERT_GE(image.size(), sizeof(BITMAPINFOHEADER)) << "icon image " << id;
        BITMAPINFOHEADER header;
        std::memcpy(&header, image.data(), sizeof(header));
        EXPECT_EQ(header.biSize, sizeof(BITMAPINFOHEADER));
        EXPECT_EQ(header.biPlanes, 1);
        // A biClrUsed of 0 stands for the full palette of the bit depth, so 4 bits mean 16
        // entries.
        const int imageColours = header.biClrUsed ? static_cast<int>(header.biClrUsed) : 1 << header.biBitCount;
        // An icon's biHeight counts the colour bitmap and the mask stacked on each other: 64 for
        // an image 32 high, hence the halving.
        drawn.emplace(header.biWidth, header.biHeight / 2, imageColours);
        // Colour bitmap and mask fill the image: palette, rows padded to 4 bytes.
        const size_t stride = ((header.biWidth * header.biBitCount + 31) / 32) * 4;
        const size_t maskStride = ((header.biWidth + 31) / 32) * 4;
        EXPECT_EQ(image.size(), sizeof(header) + 4u * imageColours + (stride + maskStride) * (header.biHeight / 2))
            << "icon image " << id;
    }
    // A multiset ignores the order of the images but still notices one that is repeated or absent.
    const std::multiset<std::tuple<int, int, int>> expected = {{32, 32, 2}, {32, 32, 16}, {16, 16, 16}};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(drawn, expected);
}

TEST(SetupProgram, ThirtyTwoBitGraphicalProgramImportingOnlySystemLibraries) {
    const std::vector<uint8_t> file = readFile(setupExe());
    ASSERT_GT(file.size(), 0x200u);
    IMAGE_DOS_HEADER dos;
    ASSERT_TRUE(readAt(file, 0, dos));
    ASSERT_EQ(dos.e_magic, IMAGE_DOS_SIGNATURE);
    IMAGE_NT_HEADERS32 nt;
    ASSERT_TRUE(readAt(file, static_cast<size_t>(dos.e_lfanew), nt));
    ASSERT_EQ(nt.Signature, IMAGE_NT_SIGNATURE);
    EXPECT_EQ(nt.FileHeader.Machine, IMAGE_FILE_MACHINE_I386);
    EXPECT_TRUE(nt.FileHeader.Characteristics & IMAGE_FILE_32BIT_MACHINE);
    EXPECT_TRUE(nt.FileHeader.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE);
    EXPECT_FALSE(nt.FileHeader.Characteristics & IMAGE_FILE_DLL);
    // The fields used from here on sit where IMAGE_NT_HEADERS32 puts them only in a 32-bit image;
    // a 64-bit one has a different optional header, so the test stops here.
    ASSERT_EQ(nt.OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR32_MAGIC);
    EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);

    // The section table follows the optional header, whose size is taken from the file header and
    // not from the structure, as the format lets it vary.
    const size_t sections = static_cast<size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                            nt.FileHeader.SizeOfOptionalHeader;
    std::vector<IMAGE_SECTION_HEADER> table(nt.FileHeader.NumberOfSections);
    for (size_t i = 0; i < table.size(); ++i) {
        ASSERT_TRUE(readAt(file, sections + i * sizeof(IMAGE_SECTION_HEADER), table[i]));
    }
    // Turns an address relative to the loaded image into an offset in the file. With a section at
    // 0x2000 whose data lies at 0x600, address 0x2010 becomes 0x610. False means that no section
    // holds the address or that the offset lies beyond the file.
    auto offsetOf = [&](DWORD rva, size_t& out) {
        for (const auto& s : table) {
            const DWORD size = std::max(s.Misc.VirtualSize, s.SizeOfRawData);
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + size) {
                out = rva - s.VirtualAddress + s.PointerToRawData;
                return out < file.size();
            }
        }
        return false;
    };
    // Reads a null-terminated name, stopping also at the end of the file or after 256 characters,
    // so damaged data cannot make it run on. An address that maps nowhere gives an empty string.
    auto textAt = [&](DWORD rva) {
        size_t at = 0;
        std::string out;
        if (!offsetOf(rva, at)) return out;
        while (at < file.size() && file[at] && out.size() < 256) out += static_cast<char>(file[at++]);
        return out;
    };

    // Libraries of Windows itself; the component and any runtime of ours are not among them.
    const std::set<std::string> system = {"kernel32.dll", "user32.dll", "ntdll.dll", "advapi32.dll",
                                          "msvcrt.dll", "gdi32.dll", "shell32.dll", "ole32.dll"};
    std::vector<std::string> imported, functions;
    const IMAGE_DATA_DIRECTORY& imports = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress) {
        size_t at = 0;
        ASSERT_TRUE(offsetOf(imports.VirtualAddress, at));
        // One descriptor for each library, closed by one whose Name is 0. If that end is absent,
        // readAt fails at the end of the file and stops the test.
        for (;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
            IMAGE_IMPORT_DESCRIPTOR d;
            ASSERT_TRUE(readAt(file, at, d));
            if (d.Name == 0) break;
            std::string name = textAt(d.Name);
            // Library names are not case-sensitive and may be stored as KERNEL32.dll, while the
            // set above is in lower case. The cast to unsigned char is needed because tolower is
            // undefined for negative values.
            std::transform(name.begin(), name.end(), name.begin(),
                           [](char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); });
            imported.push_back(name);
            // The functions, by name, from the lookup table.
            size_t thunk = 0;
            // Some linkers leave OriginalFirstThunk at 0; on disk FirstThunk then holds the same
            // entries, as the loader has not yet overwritten them with addresses. This name hides
            // the section table, which offsetOf still uses.
            const DWORD table = d.OriginalFirstThunk ? d.OriginalFirstThunk : d.FirstThunk;
            ASSERT_TRUE(offsetOf(table, thunk));
            for (;; thunk += sizeof(DWORD)) {
                DWORD entry = 0;
                ASSERT_TRUE(readAt(file, thunk, entry));
                if (entry == 0) break;
                // With the high bit set, the entry is an ordinal and has no name. Otherwise it is
                // the address of a two-byte hint followed by the name, hence the 2.
                if (!(entry & IMAGE_ORDINAL_FLAG32)) functions.push_back(textAt(entry + 2));
            }
        }
    }
    ASSERT_FALSE(imported.empty()) << "a Windows program imports at least kernel32";
    for (const std::string& name : imported) {
        EXPECT_TRUE(system.count(name)) << name << " is not a Windows system library";
    }
    // Delay-loaded libraries stand in a directory of their own, which the loop above does not
    // read, so it has to be empty for the list to be complete.
    EXPECT_EQ(nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT].VirtualAddress, 0u)
        << "no delay-loaded libraries";

    // Nothing that reads the command line, opens files or the registry, loads
    // a library or shows anything.
    ASSERT_FALSE(functions.empty());
    // These are prefixes, so one entry covers the A, W and Ex forms of a function; "Reg" also
    // matches RegisterClass.
    const char* forbidden[] = {"GetCommandLine", "CommandLineToArgv", "CreateFile", "OpenFile", "Reg",
                               "LoadLibrary", "CoCreateInstance", "CreateWindow", "MessageBox", "DialogBox",
                               "ShowWindow", "AllocConsole", "CreateProcess", "ShellExecute", "WriteFile"};
    for (const std::string& f : functions) {
        for (const char* prefix : forbidden) {
            // Searching backwards from position 0 can match only at the start, so 0 means that the
            // name begins with the prefix.
            EXPECT_NE(f.rfind(prefix, 0), 0u) << "imports " << f;
        }
    }
}
