// The form upload against a loopback server, through the system's libcurl
// loaded at run time.
#include "upload/post_form.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "upload/tests/loopback_server.h"

namespace {

// One multipart section: its header lines, and its raw content between the blank line and the CRLF
// before the next delimiter.
struct Part {
    std::string headers;
    std::string content;
};

// Splits a multipart body at the boundary named in the request head.
std::vector<Part> SplitParts(const LoopbackServer& server) {
    std::string head = server.head();
    size_t at = head.find("boundary=");
    if (at == std::string::npos) return {};
    // The boundary runs from just after the nine characters of "boundary=" to the end of that
    // line; in the body, each delimiter is the boundary prefixed with two dashes.
    std::string boundary = "--" + head.substr(at + 9, head.find("\r\n", at) - at - 9);
    std::string body = server.body();
    std::vector<Part> parts;
    size_t position = body.find(boundary);
    while (position != std::string::npos) {
        position += boundary.size();
        // A delimiter followed by two dashes closes the body, so the loop stops without adding a
        // part.
        if (body.compare(position, 2, "--") == 0) break;
        size_t headersEnd = body.find("\r\n\r\n", position);
        size_t next = body.find("\r\n" + boundary, headersEnd);
        if (headersEnd == std::string::npos || next == std::string::npos) break;
        // position + 2 skips the CRLF after the delimiter, and the content ends just before the
        // CRLF that precedes the next delimiter.
        parts.push_back({body.substr(position + 2, headersEnd - position - 2),
                         body.substr(headersEnd + 4, next - headersEnd - 4)});
        // Points at the start of the next delimiter, which the loop head then steps over.
        position = next + 2;
    }
    return parts;
}

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/wp-upload-XXXXXX";
        // mkdtemp rewrites the X's in place and creates a directory with that unique name.
        path_ = mkdtemp(pattern);
    }
    // Removes the directory together with everything Write put into it.
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string Write(const std::string& name, const std::string& content) const {
        std::string path = path_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

private:
    std::string path_;
};

// The first upload test checks that this line never appears on standard error while the post runs.
const char kLoadLine[] = "Failed to open curl lib from binary, use libcurl.so instead\n";

}  // namespace

// First appends 2 × 2 = 4 bytes ("bcde") to "a", giving "abcde". Then the body is filled to
// exactly kMaxAnswerBytes, which is still accepted, so one more byte returns 0 and the size stays
// at the limit.
TEST(AppendResponseBody, AppendsUpToTheAnswerLimitAndRefusesANullTarget) {
    std::string body = "a";
    char data[] = "bcdef";
    EXPECT_EQ(AppendResponseBody(data, 2, 2, &body), 4u);
    EXPECT_EQ(body, "abcde");
    EXPECT_EQ(AppendResponseBody(data, 1, 5, nullptr), 0u);
    std::string rest(kMaxAnswerBytes - body.size(), 'r');
    EXPECT_EQ(AppendResponseBody(rest.data(), 1, rest.size(), &body), rest.size());
    EXPECT_EQ(AppendResponseBody(data, 1, 1, &body), 0u);
    EXPECT_EQ(body.size(), kMaxAnswerBytes);
}

TEST(AppendResponseBodyDeathTest, OverlongAppendEndsTheProcess) {
    std::string body = "x";
    char data[] = "y";
    // A size of max_size() times one cannot be appended, so the process is expected to die with a
    // message naming basic_string::append.
    EXPECT_DEATH(AppendResponseBody(data, body.max_size(), 1, &body), "basic_string::append");
}

TEST(PostReportForm, SendsExtraThenFilesInKeyOrder) {
    TempDir dir;
    // Over a megabyte: libcurl would announce 100-continue for it unless told not to.
    std::string dump(3 << 20, '\0');
    // Fills 3 MiB with a position-dependent byte pattern, so a truncated or reordered upload
    // cannot compare equal.
    for (size_t i = 0; i < dump.size(); ++i) dump[i] = static_cast<char>(i * 7 + (i >> 13));
    StringTable files;
    files["upload_file_minidump"] = dir.Write("r.dmp", dump);
    files["memory_report"] = dir.Write("r.memory.json.gz", "\x1f\x8bgz");
    files["a_note"] = dir.Write("note.txt", "first by key");
    // An embedded NUL proves the text goes by its length, not as a C string.
    std::string extra("{\"A\":\"1\",\"B\":\"x\0y\"}", 19);

    LoopbackServer server(200, "CrashID=bp-1\nViewURL=u\n");
    // The response starts out non-empty, which shows the answer is appended to it rather than
    // assigned.
    std::string response = "kept:";
    int64_t status = -1;
    std::string error;
    testing::internal::CaptureStderr();
    bool ok = PostReportForm(server.url(), extra, files, "", "", "", &response, &status, &error);
    std::string stderrText = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(ok);
    EXPECT_EQ(status, 200);
    // The error text is written even on success, with libcurl's text for no error.
    EXPECT_EQ(error, "No error");
    EXPECT_EQ(response, "kept:CrashID=bp-1\nViewURL=u\n");
    // The loader falls back by name without a word on the terminal.
    EXPECT_EQ(stderrText.find(kLoadLine), std::string::npos);

    std::string head = server.head();
    EXPECT_EQ(head.rfind("POST /submit HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: Breakpad/1.0 (Linux)\r\n"), std::string::npos);
    // No Expect header at all: the 3 MiB body goes out without waiting for a 100 Continue.
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary="), std::string::npos);

    std::vector<Part> parts = SplitParts(server);
    // The extra part comes first, then the files in the table's key order: a_note, memory_report,
    // upload_file_minidump.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_NE(parts[0].headers.find("name=\"extra\"; filename=\"extra.json\""), std::string::npos);
    EXPECT_NE(parts[0].headers.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(parts[0].content, extra);
    EXPECT_NE(parts[1].headers.find("name=\"a_note\"; filename=\"note.txt\""), std::string::npos);
    EXPECT_EQ(parts[1].content, "first by key");
    EXPECT_NE(parts[2].headers.find("name=\"memory_report\"; filename=\"r.memory.json.gz\""),
              std::string::npos);
    EXPECT_NE(parts[3].headers.find("name=\"upload_file_minidump\"; filename=\"r.dmp\""),
              std::string::npos);
    // Checked as a bool, so a mismatch does not print both 3 MiB strings.
    EXPECT_TRUE(parts[3].content == dump);
}

TEST(PostReportForm, EmptyTableSendsOnlyTheExtraPart) {
    LoopbackServer server(200, "CrashID=bp-2\n");
    std::string response;
    // Null status and error pointers are accepted.
    EXPECT_TRUE(PostReportForm(server.url(), "{}", StringTable(), "", "", "", &response, nullptr,
                               nullptr));
    std::vector<Part> parts = SplitParts(server);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].content, "{}");
}

TEST(PostReportForm, HttpErrorStatusFails) {
    LoopbackServer server(500, "CrashID=bp-3\n");
    std::string response;
    int64_t status = 0;
    std::string error;
    EXPECT_FALSE(PostReportForm(server.url(), "{}", StringTable(), "", "", "", &response, &status,
                                &error));
    EXPECT_EQ(status, 500);
    // A 500 fails with libcurl's text for an HTTP error, while the status is still reported.
    EXPECT_EQ(error, "HTTP response code said error");
}

TEST(PostReportForm, UnreachableServerAndUnreadableFileFail) {
    int port;
    {
        LoopbackServer closed(200, "");  // its port is free again afterwards
        port = closed.port();
    }
    int64_t status = -1;
    std::string error;
    EXPECT_FALSE(PostReportForm("http://127.0.0.1:" + std::to_string(port) + "/submit", "{}",
                                StringTable(), "", "", "", nullptr, &status, &error));
    // No HTTP exchange took place, so the status reads 0.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(error, "Couldn't connect to server");

    LoopbackServer server(200, "CrashID=bp-4\n");
    StringTable files;
    // A file that cannot be read fails the post, and nothing of the server's answer reaches the
    // response.
    files["upload_file_minidump"] = "/nonexistent/dir/r.dmp";
    std::string response;
    EXPECT_FALSE(PostReportForm(server.url(), "{}", files, "", "", "", &response, nullptr, &error));
    EXPECT_NE(error, "No error");
    EXPECT_EQ(response.find("CrashID"), std::string::npos);
}

TEST(PostReportForm, ProxyAndCredentialsAreUsed) {
    // The loopback server plays the proxy: it sees the absolute target URL.
    LoopbackServer proxy(200, "CrashID=bp-5\n");
    std::string response;
    EXPECT_TRUE(PostReportForm("http://report.invalid/submit", "{}", StringTable(),
                               "http://127.0.0.1:" + std::to_string(proxy.port()) + "/", "u:p", "",
                               &response, nullptr, nullptr));
    // A request through an HTTP proxy carries the absolute URL in its request line; the .invalid
    // host is reached only by way of the proxy.
    EXPECT_EQ(proxy.head().rfind("POST http://report.invalid/submit HTTP/1.1\r\n", 0), 0u)
        << proxy.head();
    // The proxyUserPassword argument is sent as Basic proxy credentials.
    EXPECT_NE(proxy.head().find("\r\nProxy-Authorization: Basic dTpw\r\n"), std::string::npos);
    EXPECT_EQ(response, "CrashID=bp-5\n");
}

TEST(PostReportForm, WithoutResponseStringTheBodyGoesToStandardOutput) {
    LoopbackServer server(200, "CrashID=bp-to-stdout\n");
    testing::internal::CaptureStdout();
    bool ok = PostReportForm(server.url(), "{}", StringTable(), "", "", "", nullptr, nullptr,
                             nullptr);
    // Flushes so the written body has reached the captured stream before it is read back.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("CrashID=bp-to-stdout"), std::string::npos);
}
