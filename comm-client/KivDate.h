#pragma once

#include <array>
#include <string>

// A calendar date for building log date ranges.
class KivDate {
public:
    // Month lengths by month, index 0 unused; February of leap years is handled apart.
    static constexpr std::array<int, 13> monthDayArray{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

    // Throws std::out_of_range for a month beyond monthDayArray.
    static int GetMonthDay(int year, int month);

    // Moves the date back by days, borrowing from earlier months and years.
    KivDate& operator-=(int days);

    // "YYYY-MM-DD" with a four-digit year.
    std::string getYearDate() const;

    int year = 0;
    int month = 0;
    int day = 0;
};
