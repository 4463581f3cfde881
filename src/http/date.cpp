// The Date value and its per-thread cache (date.hpp).
#include "http/date.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace pelmora {

std::string format_http_date(long long unix_seconds)
{
    static constexpr const char* WEEKDAYS[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long long days = unix_seconds / 86400;
    long long seconds = unix_seconds % 86400;
    // C++ division truncates toward zero, so -1 gives day 0 and second -1; this moves it to day -1
    // at second 86399, that is 23:59:59.
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    const char* weekday = WEEKDAYS[((days % 7) + 7) % 7];  // 1970-01-01 was a Thursday

    // Civil date from a day count (H. Hinnant's algorithm).
    long long z = days + 719468;
    // Floors the division for negative day counts, so each 400-year era of 146097 days starts on a
    // multiple of it.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long year = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March (0 to 11), so January and February, mp 10 and 11, belong to the
    // next civil year.
    long long month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;

    char text[64];
    int n = std::snprintf(text, sizeof text, "%s, %02lld %s %04lld %02lld:%02lld:%02lld GMT", weekday, day,
                          MONTHS[month - 1], year, seconds / 3600, seconds / 60 % 60, seconds % 60);
    // The returned length is the formatted one: 29 bytes for a four-digit year.
    return std::string(text, static_cast<std::size_t>(n));
}

HttpDate current_http_date()
{
    struct Cache {
        long long second = -1;
        HttpDate date;
    };
    thread_local Cache cache;
    long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Formats only when the second has changed; within it, the cached value is returned by value.
    if (now != cache.second) {
        // Four-digit years fill the value exactly; none other reaches us.
        std::string text = format_http_date(now);
        // min keeps a longer text from overrunning the array.
        std::memcpy(cache.date.text.data(), text.data(), std::min(text.size(), cache.date.text.size()));
        cache.second = now;
    }
    return cache.date;
}

}  // namespace pelmora
