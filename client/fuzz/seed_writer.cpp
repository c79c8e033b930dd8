// Writes the seed corpora of the client's fuzz targets and of the server's
// upload target from what the real code produces: annotation files written
// by the crash handler's writer, events completed by the client, settings
// written by the client, answers in the server's form, and upload bodies
// as the client's form post sends them (captured by a listener on
// 127.0.0.1).
// usage: client_seed_writer FUZZ_DIR MINIDUMP
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "annotation_table.h"
#include "annotation_text.h"
#include "core/annotations.h"
#include "core/settings.h"
#include "upload/post_form.h"

namespace {

// Returns false when the file cannot be opened or the flush fails, so main can count a corpus file
// it could not write.
bool Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out.flush());
}

// Returns an empty string if the file cannot be opened.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The annotation file the crash handler writes for the annotations set.
std::string HandlerAnnotationFile(const char* const* pairs, size_t count) {
    // Clearing first keeps annotations set by an earlier call out of this file; pairs are read as
    // name then value, and an odd trailing name is ignored.
    ClearAnnotations();
    for (size_t i = 0; i + 1 < count; i += 2) SetAnnotation(pairs[i], pairs[i + 1]);
    char path[] = "/tmp/wp-seed-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "";
    bool ok = WriteAnnotationFile(fd, 1765000000);
    close(fd);
    // The text is read back through the path because the writer was given only the descriptor.
    std::string text = ok ? ReadFile(path) : "";
    // The temporary file is removed whether or not the write succeeded.
    unlink(path);
    return text;
}

// One request's bytes from a client on port, answered with answer.
void ServeOnce(int listener, std::string* body, const std::string& answer) {
    // Accepts a single connection; if accept fails, body is left untouched and the caller returns
    // its empty body.
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char buffer[65536];
    size_t headersEnd = std::string::npos, length = 0;
    bool continued = false;
    for (;;) {
        // Reading stops once the whole body is in: with the headers' blank line at headersEnd, the
        // request ends at headersEnd + 4 + Content-Length, so headers ending at 200 with
        // Content-Length 1000 stop at 1204 bytes. With no Content-Length, length stays 0 and
        // reading stops as soon as the headers are in; end of stream also stops it.
        if (headersEnd != std::string::npos && request.size() >= headersEnd + 4 + length) break;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        if (headersEnd == std::string::npos && (headersEnd = request.find("\r\n\r\n")) != std::string::npos) {
            std::string headers = request.substr(0, headersEnd);
            size_t at = headers.find("Content-Length: ");
            if (at != std::string::npos) length = strtoul(headers.c_str() + at + 16, nullptr, 10);
            // A client sending Expect: 100-continue waits for this interim reply before sending
            // the body, so without it the read would stall; continued keeps it to one reply.
            if (!continued && headers.find("Expect: 100-continue") != std::string::npos) {
                continued = true;
                const char go[] = "HTTP/1.1 100 Continue\r\n\r\n";
                if (write(fd, go, sizeof go - 1) < 0) break;
            }
        }
    }
    // Everything after the blank line is kept as the body, including any bytes read beyond
    // Content-Length.
    if (headersEnd != std::string::npos) *body = request.substr(headersEnd + 4);
    // An exact Content-Length with Connection: close lets the client read the whole answer and
    // stop.
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    if (write(fd, reply.data(), reply.size()) < 0) perror("seed writer");
    close(fd);
}

// The body the client's form post sends for extra and files.
std::string PostedBody(const std::string& extra, const StringTable& files) {
    // Binding with port 0 lets the system pick a free loopback port, which getsockname reads back
    // into address for the URL.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return "";
    std::string body;
    // The thread runs ServeOnce while this thread posts; it writes body, which is read only after
    // the join.
    std::thread server(ServeOnce, listener, &body, "CrashID=bp-seed\n");
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/submit";
    std::string answer, error;
    int64_t status = 0;
    // The answer and status are collected, but only sent decides what this function returns.
    bool sent = PostReportForm(url, extra, files, "", "", "", &answer, &status, &error);
    // Joining before closing the listener and reading body ensures the thread is done with both.
    server.join();
    close(listener);
    if (!sent) fprintf(stderr, "client_seed_writer: the form post failed: %s\n", error.c_str());
    return sent ? body : "";
}

}  // namespace

// Returns 2 on wrong usage, 1 if any seed failed and 0 otherwise; "&& ok" comes last in each step
// so later steps still run after a failure.
int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: client_seed_writer FUZZ_DIR MINIDUMP\n");
        return 2;
    }
    std::string dir = argv[1], minidump = argv[2];
    bool ok = true;

    // kOdd holds a quote, backslash, newline, tab, control byte, UTF-8 text and an empty value, so
    // its seed exercises the writer's escaping.
    static const char* const kPlain[] = {"ProductName", "Demo", "Version", "1.0", "BuildID", "20261209",
                                         "ReleaseChannel", "nightly", "ServerURL", "http://127.0.0.1/submit"};
    static const char* const kOdd[] = {"ProductName", "D\"e\\mo", "Comments", "line one\nline\ttwo \x01 \xc3\xa9",
                                       "Email", "", "Throttleable", "0"};
    const std::string stackTraces =
        "{\"status\":\"OK\",\"crash_info\":{\"type\":\"SIGSEGV\",\"address\":\"0x0\",\"crashing_thread\":0},"
        "\"threads\":[{\"frames\":[{\"ip\":\"0x401000\",\"module_index\":0,\"trust\":\"context\"}]}],"
        "\"modules\":[{\"base_addr\":\"0x400000\",\"end_addr\":\"0x500000\",\"filename\":\"demo\"}]}";
    // The event file as the handler starts it at the crash.
    const std::string event = "crash.main.3\ncrash\n1765000000\n{\"ProcessType\":\"main\"}\n";
    // The array size counts names and values together, which HandlerAnnotationFile walks two at a
    // time.
    std::string plain = HandlerAnnotationFile(kPlain, sizeof kPlain / sizeof *kPlain);
    std::string odd = HandlerAnnotationFile(kOdd, sizeof kOdd / sizeof *kOdd);
    // An empty annotation file means the handler's writer failed, so no later seed is worth
    // writing.
    if (plain.empty() || odd.empty()) return 1;
    // The stack-sifter adds StackTraces to the file before the client reads it.
    Json::Value withTraces, traces;
    // The sifted seed is the plain file reparsed with StackTraces added, written as one compact
    // JSON line.
    ok = ParseAnnotations(plain, withTraces) && ParseAnnotations(stackTraces, traces) && ok;
    withTraces["StackTraces"] = traces;
    std::string sifted = WriteCompactJson(withTraces) + "\n";
    std::string completed;
    ok = CompleteCrashEvent(event, withTraces, "00ff", "5e3ab6b0", completed) && ok;
    std::string annotations = dir + "/annotations_fuzz_corpus/";
    // Each annotations seed is annotation text, a NUL byte, then event text, the split the
    // annotations fuzz target expects; the completed seed pairs the sifted file with its own
    // completed event.
    ok = Write(annotations + "plain", plain + '\0' + event) && ok;
    ok = Write(annotations + "odd", odd + '\0' + event) && ok;
    ok = Write(annotations + "sifted", sifted + '\0' + event) && ok;
    ok = Write(annotations + "completed", sifted + '\0' + completed) && ok;

    StringTable settings;
    // The Email value carries a tab, backslash and newline so this seed holds escaped values.
    settings["Email"] = "someone@example.org\twith\\escapes\n";
    settings["EmailMe"] = "1";
    settings["IncludeURL"] = "0";
    settings["SubmitReport"] = "1";
    ok = Write(dir + "/strings_fuzz_corpus/settings.ini", SettingsText(settings)) && ok;

    std::string answers = dir + "/server_answer_fuzz_corpus/";
    const std::string id = "bp-3f2a1c4e-8b7d-4e6f-9a1b-2c3d4e5f6a7b";
    // Three answers: an accepted report with a ViewURL, a discarded one, and one that carries
    // StopSendingReportsFor.
    ok = Write(answers + "accepted", "CrashID=" + id + "\nViewURL=http://127.0.0.1:8080/report/" + id + "\n") && ok;
    ok = Write(answers + "discarded", "Discarded=1\n") && ok;
    ok = Write(answers + "end-of-life", "CrashID=" + id + "\nStopSendingReportsFor=1.0\n") && ok;

    std::string uploads = dir + "/upload_fuzz_corpus/";
    Json::Value extra;
    ok = ParseAnnotations(plain, extra) && ok;
    StringTable files, both;
    files["upload_file_minidump"] = minidump;
    both = files;
    char memory[] = "/tmp/wp-seed-memory-XXXXXX";
    int fd = mkstemp(memory);
    // A short file is made as the memory_report attachment so the second body holds two file
    // parts; if it cannot be created or fully written, the run fails.
    if (fd < 0 || write(fd, "\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20) != 20) ok = false;
    if (fd >= 0) close(fd);
    both["memory_report"] = memory;
    // Each PostedBody call opens its own listener on its own port, so the two posts share nothing.
    std::string one = PostedBody(WriteCompactJson(extra), files);
    std::string two = PostedBody(WriteCompactJson(withTraces), both);
    // The memory file is removed once both posts have read it.
    unlink(memory);
    // An empty body means a post or its capture failed, which fails the run.
    ok = !one.empty() && !two.empty() && Write(uploads + "report", one) && Write(uploads + "with-memory", two) && ok;
    return ok ? 0 : 1;
}
