// tarvikws trace: the DLL's trace readable, its filters, --json, and texts
// of the file that must not reach the terminal as they are.
#include "cli_harness.hpp"

namespace tarvik::cli::testing {
namespace {

const std::string kFixture = std::string(TARVIK_CLI_TEST_DIR) + "/fixtures/dll.trace";

// Text that ends in a newline gives no empty last line, and empty text gives no lines at all.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The event and member columns of each line, and the object's.
std::vector<std::string> eventsOf(const std::string& out) {
    std::vector<std::string> events;
    for (const std::string& line : linesOf(out)) {
        std::istringstream words(line);
        std::string time, ids, object, event, method;
        // Extraction splits at blanks, so this holds only while the time and the ids are one word
        // each; a blank inside either would shift the columns after it.
        words >> time >> ids >> object >> event;
        // A description line carries a second word, request or reply, which must be taken here or
        // it would be read as the member.
        if (event == "description") {
            std::string second;
            words >> second;
            event += " " + second;
        }
        words >> method;
        events.push_back(object + " " + event + " " + method);
    }
    return events;
}

TEST_F(CliTest, TraceShowsEachEventOnOneAlignedLine) {
    const Result r = run({"trace", kFixture});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    EXPECT_EQ(eventsOf(r.out), (std::vector<std::string>{
                                   "#1 create -",
                                   "#1 description request Init",
                                   "#1 description reply Init",
                                   "#1 call Init",
                                   "#1 request Authenticate",
                                   "#1 reply Authenticate",
                                   "#1 attempt Authenticate",
                                   "#1 call Authenticate",
                                   "#2 create -",
                                   "#1 failure GetEscala",
                                   "#1 attempt GetEscala",
                                   "#1 attempt GetEscala",
                                   "#1 call GetEscala",
                                   "#2 attempt GetMessageByLong",
                                   "#2 call GetMessageByLong",
                                   "#1 reply GetImportManifest",
                                   "#1 release -",
                               }));
    const std::vector<std::string> lines = linesOf(r.out);
    // The columns line up: the member begins at the same place on every line.
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        // The time fills indexes 0 to 23 and index 24 is the blank after it, so the last character
        // of these 25 that is not a blank stands at 23.
        EXPECT_EQ(line.substr(0, 25).find_last_not_of(' '), 23u);
        // The member starts at index 65 after a blank at 64. Lines without a member, such as
        // create, have their "-" there, so they pass too.
        EXPECT_NE(line[65], ' ');
        EXPECT_EQ(line[64], ' ');
    }
    EXPECT_NE(r.out.find("GetEscala #1, 1.25 ms, error -2147217368 ConnectionRefused: Connection refused"),
              std::string::npos);
    EXPECT_NE(r.out.find("ok, 3011.0 ms, attempts 2, HTTP 200, sent 420 B, received 512 B"), std::string::npos);
    // A long envelope is cut, and says how to see it whole.
    EXPECT_NE(r.out.find("... (612 bytes; --json shows all)"), std::string::npos);
    // The line cut short by a crash is counted, not shown.
    EXPECT_NE(r.err.find("1 line is no trace line"), std::string::npos);
}

TEST_F(CliTest, TraceTextsCannotControlTheTerminal) {
    const Result r = run({"trace", "--errors", kFixture});
    // The cast matters where char is signed: the bytes of a UTF-8 character are above 0x7f and
    // would compare as negative.
    for (char c : r.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    // These three bytes are U+202E, which reverses the direction of text. Each is above 0x20, so
    // the loop before does not catch them.
    EXPECT_EQ(r.out.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_NE(r.out.find("error 1 ReplyStatus: 99|\\x1b[2J\\x1b]0;pwned\\x07 no such message \\u202eevil"),
              std::string::npos)
        << r.out;
}

TEST_F(CliTest, TraceFiltersAndJsonPassesLinesThrough) {
    // Each filter runs twice, as text and with --json, and the events are expected in the order of
    // the file. "GetMessage" keeps the attempt by its operation but not the call GetMessageByLong,
    // so a name must match whole, not as a prefix.
    const struct {
        const char* name;
        std::vector<std::string> filter;
        std::vector<std::string> events;
    } cases[] = {
        {"one object", {"--object", "2"}, {"#2 create -", "#2 attempt GetMessageByLong", "#2 call GetMessageByLong"}},
        {"one member, any case", {"--method", "getescala"},
         {"#1 failure GetEscala", "#1 attempt GetEscala", "#1 attempt GetEscala", "#1 call GetEscala"}},
        {"an operation keeps the member's attempts", {"--method", "GetMessage"}, {"#2 attempt GetMessageByLong"}},
        {"errors only", {"--errors"},
         {"#1 failure GetEscala", "#1 attempt GetEscala", "#2 call GetMessageByLong"}},
        {"filters together", {"--errors", "--object", "1", "--method", "GetEscala"},
         {"#1 failure GetEscala", "#1 attempt GetEscala"}},
        {"nothing kept", {"--object", "9"}, {}},
    };
    std::vector<std::string> fixtureLines;
    {
        std::ifstream in(kFixture, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            // A carriage return before the newline is dropped, so the lines compare by their text
            // alone. The test for an empty line comes first because back() needs a character.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            fixtureLines.push_back(line);
        }
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"trace"};
        args.insert(args.end(), c.filter.begin(), c.filter.end());
        args.push_back(kFixture);
        const Result text = run(args);
        EXPECT_EQ(text.code, kExitOk) << text.err;
        EXPECT_EQ(eventsOf(text.out), c.events);
        // --json: the same lines, each exactly as the file has it.
        args.insert(args.begin(), "--json");
        // Here --json stands before the command's name, so it has to be accepted ahead of "trace"
        // as well.
        const Result json = run(args);
        EXPECT_EQ(json.code, kExitOk);
        const std::vector<std::string> passed = linesOf(json.out);
        // The loop below only asks whether a line is in the file; it is this count that ties the
        // output to the filter. For "nothing kept" both are 0.
        ASSERT_EQ(passed.size(), c.events.size());
        for (const std::string& line : passed)
            EXPECT_NE(std::find(fixtureLines.begin(), fixtureLines.end(), line), fixtureLines.end()) << line;
    }
}

TEST_F(CliTest, TraceReadsSeveralFilesAndStandardInputAndRefusesWhatItCannot) {
    const std::string first = tempFile("first.trace",
                                       "{\"time\":\"2027-01-02T09:00:00.000Z\",\"pid\":1,\"tid\":2,\"object\":7,"
                                       "\"event\":\"create\",\"level\":\"calls\"}\n");
    // The second argument is the text of standard input, which "-" reads in its place among the
    // files, so object 8 follows object 7. The time "t" is no date and the line is shown all the
    // same.
    const Result both = run({"trace", first, "-"}, "{\"time\":\"t\",\"pid\":1,\"tid\":2,\"object\":8,\"event\":\"release\"}\n");
    EXPECT_EQ(both.code, kExitOk);
    EXPECT_EQ(eventsOf(both.out), (std::vector<std::string>{"#7 create -", "#8 release -"}));

    const Result missing = run({"trace", "/nonexistent/dll.trace"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("cannot read /nonexistent/dll.trace"), std::string::npos);
    // A folder exists but has no lines to read, so it ends with 1 like a missing file. Wrong
    // arguments end with 2.
    const Result folder = run({"trace", TARVIK_CLI_TEST_DIR});
    EXPECT_EQ(folder.code, 1);
    // The filter takes the bare number, although the output shows objects as "#1".
    const Result badObject = run({"trace", "--object", "#1", kFixture});
    EXPECT_EQ(badObject.code, 2);
    // Without a file the command refuses; standard input is read only when "-" asks for it.
    const Result none = run({"trace"});
    EXPECT_EQ(none.code, 2);
}

}  // namespace
}  // namespace tarvik::cli::testing
