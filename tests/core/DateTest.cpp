/*
 * Checks three things about KivDate: subtracting days borrows correctly across months and years,
 * including the leap-year rules for centuries; its text form is a zero-padded year, month and day;
 * and it reports the length of each month, throwing for months outside the calendar.
 */
#include "KivDate.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(KivDate, GoingBackBorrowsFromEarlierMonthsAndYears) {
    struct Case {
        KivDate from;
        int days;
        const char* expected;
    };
    // From the last day of a month, going back that month's full length lands on the last day of
    // the month before, e.g. 31 back from the 31st of March gives February's 28th in a common
    // year; a negative count only raises the day and is never normalised, so 35 can come out.
    const Case cases[] = {
        {{2024, 3, 1}, 1, "2024-02-29"},  // divisible by 4
        {{2023, 3, 1}, 1, "2023-02-28"},
        {{2100, 3, 1}, 1, "2100-02-28"},  // divisible by 100 only
        {{2000, 3, 1}, 1, "2000-02-29"},  // divisible by 400
        {{2026, 1, 5}, 5, "2025-12-31"},
        {{2026, 1, 15}, 90, "2025-10-17"},
        {{2026, 1, 31}, 0, "2026-01-31"},
        {{2026, 3, 31}, 3, "2026-03-28"},
        {{2026, 3, 31}, 14, "2026-03-17"},
        {{2026, 3, 31}, 30, "2026-03-01"},
        {{2026, 3, 31}, 31, "2026-02-28"},
        {{2025, 2, 1}, 400, "2023-12-29"},
        {{2026, 1, 10}, -5, "2026-01-15"},  // no carry forward
        {{2026, 2, 20}, -15, "2026-02-35"},
    };
    for (const auto& c : cases) {
        KivDate date = c.from;
        SCOPED_TRACE(date.getYearDate() + " - " + std::to_string(c.days));
        // The compound operator must return the date itself, not a copy, which the address check
        // proves.
        KivDate& result = (date -= c.days);
        EXPECT_EQ(&result, &date);
        EXPECT_EQ(date.getYearDate(), c.expected);
    }
}

TEST(KivDate, TextHasFourDigitYearAndTwoDigitMonthAndDay) {
    EXPECT_EQ((KivDate{2026, 3, 5}.getYearDate()), "2026-03-05");
    // Years below 1000 are padded with leading zeros to four digits.
    EXPECT_EQ((KivDate{999, 12, 31}.getYearDate()), "0999-12-31");
    EXPECT_EQ((KivDate{7, 1, 1}.getYearDate()), "0007-01-01");
}

TEST(KivDate, MonthLengths) {
    const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int month = 1; month <= 12; ++month) {
        SCOPED_TRACE(month);
        EXPECT_EQ(KivDate::GetMonthDay(2023, month), lengths[month - 1]);
        // The second year is a leap year, so only February differs, with 29 days.
        EXPECT_EQ(KivDate::GetMonthDay(2024, month), month == 2 ? 29 : lengths[month - 1]);
    }
    // Both -1 and 13 are outside 1 to 12 and must throw std::out_of_range.
    EXPECT_THROW(KivDate::GetMonthDay(2024, -1), std::out_of_range);
    EXPECT_THROW(KivDate::GetMonthDay(2024, 13), std::out_of_range);
}
