// The report upload: one multipart form POST through libcurl, which is looked
// up at run time so that the client starts (and can show its dialog) on a
// machine without it.
#include "upload/post_form.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/report_files.h"

// Provided by the allocation library of the application when it is loaded;
// weak so that the client also runs without it.
extern "C" void orvalloc_abort(const char* text) __attribute__((weak));

namespace {

// The few libcurl numbers the upload needs, from its stable ABI.
constexpr int kOptUrl = 10002;
constexpr int kOptUserAgent = 10018;
constexpr int kOptNoSignal = 99;
constexpr int kOptProxy = 10004;
constexpr int kOptProxyUserPassword = 10006;
constexpr int kOptCaInfo = 10065;
constexpr int kOptCaPath = 10097;
constexpr int kOptSslVerifyPeer = 64;
constexpr int kOptSslVerifyHost = 81;
constexpr int kOptNoProxy = 10177;
constexpr int kOptHttpPost = 10024;
constexpr int kOptHttpHeader = 10023;
constexpr int kOptWriteFunction = 20011;
constexpr int kOptWriteData = 10001;
constexpr int kOptFailOnError = 45;
constexpr int kOptConnectTimeout = 78;
constexpr int kOptLowSpeedLimit = 19;
constexpr int kOptLowSpeedTime = 20;
constexpr int kOptNoProgress = 43;
constexpr int kOptXferInfoFunction = 20219;
constexpr int kOptXferInfoData = 10057;
constexpr int kOptProtocolsText = 10318;       // from 7.85
constexpr int kOptRedirProtocolsText = 10319;  // from 7.85
constexpr int kOptProtocols = 181;             // before 7.85
constexpr int kOptRedirProtocols = 182;
constexpr long kProtocolHttp = 1 << 0;
constexpr long kProtocolHttps = 1 << 1;
constexpr int kInfoResponseCode = 0x200000 + 2;

constexpr int kResultUnsupportedProtocol = 1;
constexpr int kResultWriteError = 23;
constexpr int kResultAbortedByCallback = 42;

constexpr int kFormCopyName = 1;
constexpr int kFormFile = 10;
constexpr int kFormBuffer = 11;
constexpr int kFormBufferPtr = 12;
constexpr int kFormBufferLength = 13;
constexpr int kFormContentType = 14;
constexpr int kFormEnd = 17;

const char kUserAgent[] = "Breakpad/1.0 (Linux)";

struct CurlForm;   // struct curl_httppost
struct CurlSlist;  // struct curl_slist

typedef void* (*EasyInitFn)();
typedef int (*EasySetoptFn)(void*, int, ...);
typedef int (*FormAddFn)(CurlForm**, CurlForm**, ...);
typedef CurlSlist* (*SlistAppendFn)(CurlSlist*, const char*);
typedef int (*EasyPerformFn)(void*);
typedef int (*EasyGetinfoFn)(void*, int, ...);
typedef const char* (*EasyStrerrorFn)(int);
typedef void (*EasyCleanupFn)(void*);
typedef void (*FormFreeFn)(CurlForm*);
typedef void (*SlistFreeAllFn)(CurlSlist*);

// Resolves one libcurl function by name right before it is needed.
template <typename Fn>
Fn Lookup(void* library, const char* name) {
    return reinterpret_cast<Fn>(dlsym(library, name));
}

// The program's own namespace first (an application that links libcurl
// already has it), then the library by its usual names.
void* OpenCurl(std::string* errorText) {
    void* library = dlopen(nullptr, RTLD_NOW);
    if (library && dlsym(library, "curl_easy_init") && dlsym(library, "curl_easy_setopt"))
        return library;
    // The usual case (libcurl is never linked): worth a line in the
    // submission log, not on the user's terminal at every run.
    LogMessage("Failed to open curl lib from binary, use libcurl.so instead");
    dlerror();
    if (library) dlclose(library);

    library = dlopen("libcurl.so", RTLD_NOW);
    if (library) return library;
    if (errorText) {
        const char* text = dlerror();
        *errorText = text ? text : "";
    }
    for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so.3"}) {
        library = dlopen(name, RTLD_NOW);
        if (library) return library;
    }
    return nullptr;
}

// Only http and https, for the request and for any redirect. The text
// options replace the bit masks from 7.85 on; older libraries know only the
// masks.
bool RestrictToHttp(EasySetoptFn setopt, void* curl) {
    bool request = setopt(curl, kOptProtocolsText, "http,https") == 0 ||
                   setopt(curl, kOptProtocols, kProtocolHttp | kProtocolHttps) == 0;
    bool redirects = setopt(curl, kOptRedirProtocolsText, "http,https") == 0 ||
                     setopt(curl, kOptRedirProtocols, kProtocolHttp | kProtocolHttps) == 0;
    return request && redirects;
}

// The time limits in force: the constants, or shorter ones from
// ORV_WRECKPOST_TEST_TIME_LIMITS ("<low-speed seconds>,<answer seconds>"),
// which exists so that tests need not wait minutes. It can only shorten.
void TimeLimits(long& lowSpeedSeconds, long& answerSeconds) {
    lowSpeedSeconds = kLowSpeedTimeSeconds;
    answerSeconds = kAnswerTimeSeconds;
    const char* text = getenv("ORV_WRECKPOST_TEST_TIME_LIMITS");
    long lowSpeed = 0, answer = 0;
    if (!text || sscanf(text, "%ld,%ld", &lowSpeed, &answer) != 2) return;
    if (lowSpeed > 0 && lowSpeed < lowSpeedSeconds) lowSpeedSeconds = lowSpeed;
    if (answer > 0 && answer < answerSeconds) answerSeconds = answer;
}

// The answer deadline: the clock starts when the last byte of the body has
// gone out, and the transfer is aborted once it has run for the limit. The
// low-speed rule alone lets a server trickle just above it for ever.
struct AnswerClock {
    long limitSeconds = kAnswerTimeSeconds;
    bool bodySent = false;
    std::chrono::steady_clock::time_point sentAt;
    bool expired = false;
};

// libcurl's transfer-information callback (called at least once a second).
int WatchAnswer(void* data, int64_t, int64_t, int64_t uploadTotal, int64_t uploaded) {
    AnswerClock* clock = static_cast<AnswerClock*>(data);
    auto now = std::chrono::steady_clock::now();
    if (!clock->bodySent) {
        if (uploadTotal > 0 && uploaded >= uploadTotal) {
            clock->bodySent = true;
            clock->sentAt = now;
        }
        return 0;
    }
    if (now - clock->sentAt < std::chrono::seconds(clock->limitSeconds)) return 0;
    clock->expired = true;
    return 1;
}

}  // namespace

bool IsHttpUrl(const std::string& url) {
    return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

size_t AppendResponseBody(char* data, size_t size, size_t count, void* target) {
    if (!target) return 0;
    std::string* body = static_cast<std::string*>(target);
    size_t length = size * count;
    if (length > body->max_size() - body->size()) {
        if (orvalloc_abort) orvalloc_abort("basic_string::append");
        fputs("basic_string::append\n", stderr);
        abort();
    }
    // A longer answer is not one this client understands; refusing it ends
    // the transfer as failed instead of filling memory.
    if (body->size() + length > kMaxAnswerBytes) return 0;
    body->append(data, length);
    return length;
}

bool PostReportForm(const std::string& url, const std::string& extraJson, const StringTable& files,
                    const std::string& proxy, const std::string& proxyUserPassword,
                    const std::string& caCertFile, std::string* responseBody,
                    int64_t* httpStatus, std::string* errorText, const std::string& noProxy,
                    const std::string& caCertDirectory) {
    if (httpStatus) *httpStatus = 0;
    // Checked before libcurl is even loaded: a file:// or any other scheme
    // must never count as a submission, whatever the library would allow.
    if (!IsHttpUrl(url)) {
        if (errorText) *errorText = "Unsupported protocol: only http and https are allowed";
        return false;
    }
    void* library = OpenCurl(errorText);
    if (!library) return false;

    EasyInitFn easyInit = Lookup<EasyInitFn>(library, "curl_easy_init");
    void* curl = easyInit ? easyInit() : nullptr;
    if (errorText) *errorText = "No Error";
    EasySetoptFn setopt = Lookup<EasySetoptFn>(library, "curl_easy_setopt");
    if (!curl || !setopt) {
        // A handle without setopt cannot be used, but it must still be freed.
        EasyCleanupFn cleanup = Lookup<EasyCleanupFn>(library, "curl_easy_cleanup");
        if (curl && cleanup) cleanup(curl);
        dlclose(library);
        return false;
    }

    setopt(curl, kOptUrl, url.c_str());
    bool restricted = RestrictToHttp(setopt, curl);
    setopt(curl, kOptUserAgent, kUserAgent);
    setopt(curl, kOptNoSignal, 1L);
    if (!proxy.empty()) setopt(curl, kOptProxy, proxy.c_str());
    if (!proxyUserPassword.empty()) setopt(curl, kOptProxyUserPassword, proxyUserPassword.c_str());
    if (!caCertFile.empty()) setopt(curl, kOptCaInfo, caCertFile.c_str());
    if (!caCertDirectory.empty()) setopt(curl, kOptCaPath, caCertDirectory.c_str());
    if (!noProxy.empty()) setopt(curl, kOptNoProxy, noProxy.c_str());
    // Whatever certificates are trusted, they are always checked.
    setopt(curl, kOptSslVerifyPeer, 1L);
    setopt(curl, kOptSslVerifyHost, 2L);

    CurlForm* formFirst = nullptr;
    CurlForm* formLast = nullptr;
    FormAddFn formAdd = Lookup<FormAddFn>(library, "curl_formadd");
    if (formAdd) {
        // The annotations go first, as a file-style part sent byte for byte.
        formAdd(&formFirst, &formLast, kFormCopyName, "extra", kFormBuffer, "extra.json",
                kFormBufferPtr, extraJson.data(), kFormBufferLength,
                static_cast<long>(extraJson.size()), kFormContentType, "application/json",
                kFormEnd);
        // An unreadable file is not checked here: the transfer then fails.
        for (const auto& entry : files)
            formAdd(&formFirst, &formLast, kFormCopyName, entry.first.c_str(), kFormFile,
                    entry.second.c_str(), kFormEnd);
    }
    setopt(curl, kOptHttpPost, formFirst);

    // An empty "Expect:" stops libcurl from waiting for 100-continue on a
    // large body, which some servers never send.
    SlistAppendFn slistAppend = Lookup<SlistAppendFn>(library, "curl_slist_append");
    CurlSlist* headers = slistAppend ? slistAppend(nullptr, "Expect:") : nullptr;
    setopt(curl, kOptHttpHeader, headers);

    if (responseBody) {
        setopt(curl, kOptWriteFunction, &AppendResponseBody);
        setopt(curl, kOptWriteData, static_cast<void*>(responseBody));
    }
    setopt(curl, kOptFailOnError, 1L);
    // Without limits a server that accepts the connection and then stalls
    // would keep the client (and the user's dialog) waiting forever.
    setopt(curl, kOptConnectTimeout, kConnectTimeoutSeconds);
    long lowSpeedSeconds, answerSeconds;
    TimeLimits(lowSpeedSeconds, answerSeconds);
    setopt(curl, kOptLowSpeedLimit, kLowSpeedLimitBytes);
    setopt(curl, kOptLowSpeedTime, lowSpeedSeconds);
    AnswerClock answerClock;
    answerClock.limitSeconds = answerSeconds;
    // A library without the callback would draw its own progress meter.
    if (setopt(curl, kOptXferInfoFunction, &WatchAnswer) == 0) {
        setopt(curl, kOptXferInfoData, static_cast<void*>(&answerClock));
        setopt(curl, kOptNoProgress, 0L);
    }

    EasyPerformFn perform = Lookup<EasyPerformFn>(library, "curl_easy_perform");
    // 2 is libcurl's "failed to initialise" code, for a library without it;
    // a library that cannot be held to http and https is not used at all.
    int result = !restricted ? kResultUnsupportedProtocol : perform ? perform(curl) : 2;

    if (httpStatus) {
        EasyGetinfoFn getinfo = Lookup<EasyGetinfoFn>(library, "curl_easy_getinfo");
        long status = 0;
        if (getinfo && getinfo(curl, kInfoResponseCode, &status) == 0) *httpStatus = status;
    }
    if (errorText) {
        EasyStrerrorFn strerror = Lookup<EasyStrerrorFn>(library, "curl_easy_strerror");
        const char* text = strerror ? strerror(result) : nullptr;
        *errorText = text ? text : "";
        // The limits of this client deserve a word in the log beside
        // libcurl's generic text.
        if (result == kResultWriteError && responseBody)
            *errorText += " (answer longer than " + std::to_string(kMaxAnswerBytes) + " bytes)";
        else if (result == kResultAbortedByCallback && answerClock.expired)
            *errorText += " (no complete answer within " + std::to_string(answerSeconds) +
                          " s of sending the report)";
    }

    EasyCleanupFn cleanup = Lookup<EasyCleanupFn>(library, "curl_easy_cleanup");
    if (cleanup) cleanup(curl);
    FormFreeFn formFree = Lookup<FormFreeFn>(library, "curl_formfree");
    if (formFirst && formFree) formFree(formFirst);
    SlistFreeAllFn slistFreeAll = Lookup<SlistFreeAllFn>(library, "curl_slist_free_all");
    if (headers && slistFreeAll) slistFreeAll(headers);
    dlclose(library);
    return result == 0;
}
