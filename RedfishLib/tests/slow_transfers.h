#pragma once

// A controller that answers every request only at the end of the request time-out: each libcurl transfer the
// library makes still runs for real against the simulated service, and then the sleeper's clock moves by the
// transfer's time (zpkg_test::SleepRecorder::advance_ms), as on a real run's monotonic clock. So a bound on the
// clock is tested against requests that take their time, not only against the pauses between them.
//
// The library calls libcurl through its slots (SetCurlFunction): while an object of this class lives, the perform
// and set-option slots hold wrappers around libcurl's own functions, which learn each transfer's method and URL
// and may tell the test before the transfer starts (to script what the simulated service answers it then).

#include "RedfishLib/klyv_curl_common.h"
#include "test_support/sleep_recorder/sleep_recorder.h"

// The options the library itself sets, older form interfaces among them.
#ifndef CURL_DISABLE_TYPECHECK
#define CURL_DISABLE_TYPECHECK
#endif
#ifndef CURL_DISABLE_DEPRECATION
#define CURL_DISABLE_DEPRECATION
#endif
#include <curl/curl.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <map>
#include <string>

namespace redfish_test {

class SlowTransfers {
public:
    // Told the method ("GET", "POST", "PATCH", "DELETE") and URL of each transfer before it starts.
    using BeforeTransfer = std::function<void(const std::string& method, const std::string& url)>;

    explicit SlowTransfers(uint64_t seconds, BeforeTransfer before = {}) : seconds_(seconds), before_(std::move(before)) {
        Install();
    }
    ~SlowTransfers() {
        SetCurlFunction(kCurlEasyPerform, reinterpret_cast<void*>(state().perform));
        SetCurlFunction(kCurlEasySetopt, reinterpret_cast<void*>(state().setopt));
        state().active = nullptr;
        state().handles.clear();
    }
    SlowTransfers(const SlowTransfers&) = delete;
    SlowTransfers& operator=(const SlowTransfers&) = delete;

    // Transfers made so far (the service-root GETs that learn the key among them).
    size_t transfers() const { return transfers_; }

private:
    void Install() {
        void* curl = ::dlopen("libcurl.so.4", RTLD_NOW);
        ASSERT_NE(curl, nullptr) << ::dlerror();
        state().perform = reinterpret_cast<Perform>(::dlsym(curl, "curl_easy_perform"));
        state().setopt = reinterpret_cast<Setopt>(::dlsym(curl, "curl_easy_setopt"));
        ASSERT_NE(state().perform, nullptr);
        ASSERT_NE(state().setopt, nullptr);
        state().active = this;
        SetCurlFunction(kCurlEasyPerform, reinterpret_cast<void*>(&SlowPerform));
        SetCurlFunction(kCurlEasySetopt, reinterpret_cast<void*>(&RecordingSetopt));
    }

    using Perform = CURLcode (*)(CURL*);
    using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
    struct Handle {
        std::string url;
        std::string custom;
        bool post = false;
    };
    struct State {
        Perform perform = nullptr;
        Setopt setopt = nullptr;
        SlowTransfers* active = nullptr;
        std::map<CURL*, Handle> handles;
    };
    static State& state() {
        static State s;
        return s;
    }

    // curl_easy_setopt takes a long, a pointer, a function pointer or a curl_off_t by the option's number range.
    static CURLcode RecordingSetopt(CURL* easy, CURLoption option, ...) {
        va_list args;
        va_start(args, option);
        CURLcode rc;
        Handle& handle = state().handles[easy];
        if (option < CURLOPTTYPE_OBJECTPOINT) {
            const long value = va_arg(args, long);
            if (option == CURLOPT_POST) handle.post = value != 0;
            rc = state().setopt(easy, option, value);
        } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
            rc = state().setopt(easy, option, va_arg(args, curl_off_t));
        } else {
            void* value = va_arg(args, void*);
            const char* text = static_cast<const char*>(value);
            if (option == CURLOPT_URL) handle.url = text != nullptr ? text : "";
            if (option == CURLOPT_CUSTOMREQUEST) handle.custom = text != nullptr ? text : "";
            if (option == CURLOPT_HTTPPOST && value != nullptr) handle.post = true;
            rc = state().setopt(easy, option, value);
        }
        va_end(args);
        return rc;
    }

    static CURLcode SlowPerform(CURL* easy) {
        SlowTransfers* self = state().active;
        const Handle handle = state().handles[easy];
        state().handles.erase(easy);
        const std::string method = !handle.custom.empty() ? handle.custom : handle.post ? "POST" : "GET";
        if (self != nullptr && self->before_) self->before_(method, handle.url);
        const CURLcode rc = state().perform(easy);
        if (self != nullptr) {
            ++self->transfers_;
            zpkg_test::SleepRecorder::advance_ms(self->seconds_ * 1000);
        }
        return rc;
    }

    uint64_t seconds_;
    BeforeTransfer before_;
    size_t transfers_ = 0;
};

// The path of a URL ("https://host:port/path" gives "/path").
inline std::string PathOf(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? std::string("/") : url.substr(slash);
}

}  // namespace redfish_test
