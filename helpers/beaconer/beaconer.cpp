// beaconer URL FILE: delivers one crash ping. Posts FILE's bytes to URL as
// JSON and deletes FILE only once the server has accepted it, so a failed
// delivery leaves the ping in place for a later attempt.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Generous for a loopback or LAN server, short enough that a dead network
// does not keep a beaconer process around for long.
constexpr long kConnectTimeoutSeconds = 30;
// A server that stops answering (below 1 byte/s for this long) is given up.
constexpr long kLowSpeedLimitBytes = 1;
constexpr long kLowSpeedTimeSeconds = 30;

int Fail(const std::string& message) {
    std::fprintf(stderr, "beaconer: %s\n", message.c_str());
    return 1;
}

bool ReadWholeFile(const char* path, std::string& contents, std::string& error) {
    // O_NONBLOCK: a FIFO in the ping's place must not block the open; the
    // type check below then turns it away before any read.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = std::string("cannot open ") + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = std::string("not a regular file: ") + path;
        close(fd);
        return false;
    }
    char buffer[65536];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            error = std::string("cannot read ") + path + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        contents.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

// The client inserts annotation values into the URL as they are; bytes that
// can never stand in a URL (blanks, controls, non-ASCII, a few marks) are
// percent-encoded so such a ping is still deliverable. Everything else,
// including "%", "/" and "?", is left alone.
std::string EscapeUnsafeBytes(const std::string& url) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The answer's body is of no interest; swallow it instead of printing it.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// Posts body to url; on success status holds the HTTP answer code.
bool Post(const char* url, const std::string& body, long& status, std::string& error) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        error = "cannot initialise the HTTP library";
        return false;
    }
    char curlError[CURL_ERROR_SIZE] = "";
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // No "100 continue" round trip: pings are small.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedTimeSeconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);

    CURLcode result = curl_easy_perform(curl);
    bool ok = result == CURLE_OK;
    if (ok) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    } else {
        error = curlError[0] != '\0' ? curlError : curl_easy_strerror(result);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: beaconer URL FILE\n");
        return 2;
    }
    const std::string url = EscapeUnsafeBytes(argv[1]);
    const char* file = argv[2];

    std::string body, error;
    if (!ReadWholeFile(file, body, error)) return Fail(error);

    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Fail("cannot initialise the HTTP library");
    long status = 0;
    bool posted = Post(url.c_str(), body, status, error);
    curl_global_cleanup();
    if (!posted) return Fail(error);
    if (status < 200 || status > 299) return Fail("server answered HTTP " + std::to_string(status));

    if (unlink(file) != 0) return Fail(std::string("delivered but cannot remove ") + file + ": " + std::strerror(errno));
    return 0;
}
