#pragma once
// A one-request HTTP server on the loopback interface for upload tests: it
// records the raw request and sends a fixed answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

class LoopbackServer {
public:
    LoopbackServer(int status, std::string body) : status_(status), body_(std::move(body)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        // Port 0 in the zeroed address lets the system pick a free port, and getsockname then
        // reads back which one it chose.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 4);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }

    ~LoopbackServer() {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/submit") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // The request as received; complete once the client call has returned.
    const std::string& request() const { return request_; }
    std::string head() const { return request_.substr(0, request_.find("\r\n\r\n") + 2); }
    std::string body() const {
        size_t end = request_.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : request_.substr(end + 4);
    }

private:
    void Serve() {
        int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        char buffer[65536];
        size_t headEnd = std::string::npos;
        size_t expected = 0;
        while (true) {
            ssize_t n = read(connection, buffer, sizeof buffer);
            if (n <= 0) break;
            request_.append(buffer, static_cast<size_t>(n));
            if (headEnd == std::string::npos) {
                headEnd = request_.find("\r\n\r\n");
                if (headEnd == std::string::npos) continue;
                std::string lower = request_.substr(0, headEnd);
                for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                // The search runs on a lowercased copy, so any capitalisation of the header
                // matches. 17 is the length of the searched text, so the number is parsed from
                // just after the colon. A request without the header counts as having no body.
                size_t field = lower.find("\r\ncontent-length:");
                expected = field == std::string::npos
                               ? 0
                               : strtoul(lower.c_str() + field + 17, nullptr, 10);
            }
            // Stops once the head, its four-byte blank line and the announced body are all in; for
            // example, headEnd 100 and length 50 need 154 bytes.
            if (request_.size() >= headEnd + 4 + expected) break;
        }
        std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Answer\r\nContent-Length: " +
                             std::to_string(body_.size()) +
                             "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body_;
        ssize_t ignored = write(connection, answer.data(), answer.size());
        (void)ignored;
        close(connection);
    }

    int status_;
    std::string body_;
    int listener_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};
