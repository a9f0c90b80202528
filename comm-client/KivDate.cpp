/*
 * Date arithmetic on KivDate's fields with the Gregorian leap rule. Stepping back borrows whole
 * months until the day is positive.
 */
#include "KivDate.h"

#include <cstdio>

namespace {

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

int KivDate::GetMonthDay(int year, int month) {
    if (month == 2 && isLeapYear(year)) return 29;
    return monthDayArray.at(month);
}

KivDate& KivDate::operator-=(int days) {
    day -= days;
    // E.g. 2024-03-02 minus 3 gives day -1, then February of a leap year adds 29, giving
    // 2024-02-28.
    while (day <= 0) {
        if (month == 1) {
            --year;
            month = 12;
            day += 31;
        } else {
            --month;
            day += GetMonthDay(year, month);
        }
    }
    return *this;
}

std::string KivDate::getYearDate() const {
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}
