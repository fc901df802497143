// An address parsed by curl's URL parser, the one the site client uses, so
// that every check of an address sees it as the request will.
#pragma once

#include <curl/curl.h>
#include <string>

namespace vellik {

// A parsed address (curl's URL handle), freed at the end of its scope.
struct Url {
    CURLU* handle = curl_url();
    ~Url() { curl_url_cleanup(handle); }
    Url() = default;
    Url(const Url&) = delete;
    Url& operator=(const Url&) = delete;

    bool parse(const std::string& address) {
        return handle != nullptr &&
               curl_url_set(handle, CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }
    // A part, or "" when the address has none.
    std::string part(CURLUPart which) const {
        char* text = nullptr;
        if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || text == nullptr) return "";
        std::string out = text;
        curl_free(text);
        return out;
    }
    bool setHost(const std::string& host) {
        return curl_url_set(handle, CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK;
    }
};

}  // namespace vellik
