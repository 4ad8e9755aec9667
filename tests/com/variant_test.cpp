// Variant conversions as the component relies on them, with their errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "com/error.h"
#include "com/variant.h"
#include "tests/support/errors.h"

using namespace com;

namespace {

// Binds the shared helper to com::Error; each test compares its result with the message text the
// callable throws.
const auto ErrorOf = testsupport::ErrorOf<Error>;

// Dereferences the parse result without a check, so it takes only texts that parse as decimals,
// such as "150.00000000" or "-12.3456".
Variant Dec(const char* t) { return Variant::Decimal(*DecimalFromText(t)); }

}  // namespace

// Text drops trailing zeros: Dec("150.00000000") gives "150", and -125000 ticks at 10000 per unit
// give "-12.5". A date at midnight prints with no time part.
TEST(Variant, TextConversions) {
  struct Case {
    Variant v;
    std::string text;
  } cases[] = {
      {Variant(), ""},
      {Variant::Text("O'Brien"), "O'Brien"},
      {Variant::I2(-7), "-7"},
      {Variant::R8(12.5), "12.5"},
      {Variant::R8(0.1), "0.1"},
      {Variant::R8(100), "100"},
      {Variant::Cy(Currency::FromTicks(-125000)), "-12.5"},
      {Variant::Cy(Currency::FromTicks(1)), "0.0001"},
      {Dec("150.00000000"), "150"},
      {Dec("-0.10"), "-0.1"},
      {Variant::Bool(true), "True"},
      {Variant::Date(DateFromParts(2006, 3, 1)), "2006-03-01"},
      {Variant::Date(DateFromParts(2006, 3, 1, 13, 5, 9)), "2006-03-01 13:05:09"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.ToText(), c.text);
  // The empty Variant() reads as "", but Null is a different value and raises instead of giving a
  // text.
  EXPECT_EQ(ErrorOf([] { (void)Variant::Null().ToText(); }), "Invalid use of Null");
}

// A double reads as the fewest of 15, 16 or 17 significant digits that read back as
// it, laid out as printf's %g lays them out: amounts, powers of ten on both sides of
// %g's switch to an exponent, ties, and values below the normal range.
TEST(Variant, DoubleTextIsTheShortestPrintfPrecisionThatReadsBack) {
  // The reference tries precision 15, then 16, then 17, and stops at the first text that strtod
  // reads back to d. For example, 0.1 stops at 15, while 0.30000000000000004 needs 17. Seventeen
  // digits always read back to a double, so buf holds an answer even if the loop never breaks.
  auto printf_text = [](double d) {
    char buf[64];
    for (int prec = 15; prec <= 17; ++prec) {
      std::snprintf(buf, sizeof buf, "%.*g", prec, d);
      if (std::strtod(buf, nullptr) == d) break;
    }
    return std::string(buf);
  };
  // At precision 15, %g switches to an exponent when the exponent reaches 15, so 1e14 prints as
  // "100000000000000" and 1e15 prints as "1e+15". Likewise 1e-4 stays plain and 1e-5 becomes
  // "1e-05".
  std::vector<double> values = {0.0,    -0.0,   1,       -2.5,  0.1,    0.30000000000000004, 100000, 123456.789,
                                1e-4,   1e-5,   1.5e-5,  1e14,  1e15,   1e16,                1e17,   123456789012345678.0,
                                0x1p-24, 5e-324, -7.92054830076991e-310, 1.7976931348623157e308, 99999999999999.99};
  // A fixed seed gives the same random values on every run, so a failure repeats.
  std::mt19937_64 g(20061231);
  for (int i = 0; i < 20000; ++i) {
    // Whole hundredths in [-1e12, 1e12) divided by 100 give two-decimal amounts between -1e10 and
    // 1e10.
    values.push_back(static_cast<double>(static_cast<int64_t>(g() % 2000000000000ULL) - 1000000000000LL) / 100.0);
    // Integers below 10^6 scaled by 2^-60 to 2^59 give exact binary fractions of many magnitudes.
    values.push_back(std::ldexp(static_cast<double>(g() % 1000000), static_cast<int>(g() % 120) - 60));
  }
  // The hexfloat output shows the exact bits of any value that fails.
  for (double d : values) EXPECT_EQ(Variant::R8(d).ToText(), printf_text(d)) << std::hexfloat << d;
}

// Ticks are the value times 10000, rounded half away from zero: 0.00005 is 0.5 ticks and becomes
// 1, and -0.00005 becomes -1. 0.1+0.2 is 3000.0000000000005 ticks and becomes 3000. True is -1, so
// it gives -10000. Blanks around a text are accepted.
TEST(Variant, CurrencyIsExactAndRoundsHalfAwayFromZero) {
  struct Case {
    Variant v;
    int64_t ticks;
  } cases[] = {
      {Variant::R8(12.5), 125000},       {Variant::R8(0.00005), 1},
      {Variant::R8(-0.00005), -1},       {Variant::R8(0.1 + 0.2), 3000},
      {Variant::Text("123.45"), 1234500}, {Variant::Text(" -7 "), -70000},
      {Dec("99999999999.9999"), 999999999999999}, {Variant(), 0},
      {Variant::Bool(true), -10000},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.ToCurrency().ticks, c.ticks) << c.v.ToText();
  EXPECT_EQ(ErrorOf([] { (void)Variant::Null().ToCurrency(); }), "Invalid use of Null");
  EXPECT_EQ(ErrorOf([] { (void)Variant::Text("abc").ToCurrency(); }), "Type mismatch");
  // 1e20 units is far beyond int64 ticks (about 9.2e14 units), so the conversion raises instead of
  // wrapping.
  EXPECT_EQ(ErrorOf([] { (void)Variant::R8(1e20).ToCurrency(); }), "Overflow");
  // INT64_MIN has no positive int64 counterpart, so negating it raises.
  EXPECT_EQ(ErrorOf([] { (void)(-Currency::FromTicks(INT64_MIN)); }), "Overflow");
}

TEST(Variant, CurrencyText) {
  EXPECT_EQ(Currency::FromTicks(1000000).ToText(), "100");
  EXPECT_EQ(Currency::FromTicks(-125000).ToText(), "-12.5");
  EXPECT_EQ(Currency::FromTicks(1).ToText(), "0.0001");
  EXPECT_EQ(Currency::FromTicks(0).ToText(), "0");
  // Parse rounds to four places: 1.23456 is 12345.6 ticks, which becomes 12346. Bad text gives an
  // empty result here, where ToCurrency throws.
  EXPECT_EQ(Currency::Parse("1.23456")->ticks, 12346);
  EXPECT_FALSE(Currency::Parse("1.2.3"));
  EXPECT_FALSE(Currency::Parse("1e400"));
}

TEST(Variant, BoolIntAndDateConversions) {
  EXPECT_TRUE(Variant::I4(5).ToBool());
  // Only "true" and "false", in any case, convert; other words such as "yes" are a type mismatch.
  EXPECT_FALSE(Variant::Text("false").ToBool());
  EXPECT_TRUE(Variant::Text("TRUE").ToBool());
  EXPECT_EQ(ErrorOf([] { (void)Variant::Text("yes").ToBool(); }), "Type mismatch");
  EXPECT_EQ(ErrorOf([] { (void)Variant::Null().ToBool(); }), "Invalid use of Null");

  // ToI2 rounds ties to even, unlike currency's half away from zero.
  EXPECT_EQ(Variant::R8(2.5).ToI2(), 2);  // half to even
  EXPECT_EQ(Variant::R8(3.5).ToI2(), 4);
  EXPECT_EQ(Variant::Text("05").ToI2(), 5);
  // 40000 is above the I2 maximum of 32767.
  EXPECT_EQ(ErrorOf([] { (void)Variant::I4(40000).ToI2(); }), "Overflow");

  EXPECT_EQ(Variant::Text("2006-03-01").ToDate(), DateFromParts(2006, 3, 1));
  EXPECT_EQ(ErrorOf([] { (void)Variant::Text("notadate").ToDate(); }), "Type mismatch");
}

// A date takes one separator kind, either all '-' or all '/', so "2006-03/01" fails. Eight bare
// digits also work. Month and day may have one digit, and an hh:mm or hh:mm:ss time may follow a
// blank. Impossible days, month 13, hour 25, years 0001 and 10000, and any trailing text are all
// refused.
TEST(Dates, AcceptedAndRejectedForms) {
  const DATE d = DateFromParts(2006, 3, 1);
  for (const char* ok : {"2006-03-01", "2006/03/01", "20060301", "2006-3-1", "2006/3/01"})
    EXPECT_EQ(ParseDateText(ok), d) << ok;
  EXPECT_EQ(ParseDateText("2006-03-01 10:30"), DateFromParts(2006, 3, 1, 10, 30, 0));
  EXPECT_EQ(ParseDateText("20060301 10:30:15"), DateFromParts(2006, 3, 1, 10, 30, 15));
  for (const char* bad : {"", "notadate", "2006-02-30", "2006-13-01", "2006-03-01x",
                          "2006-03/01", "10000-01-01", "0001-01-01", "2006-03-01 25:00",
                          "2006-03-01; drop table x"})
    EXPECT_FALSE(ParseDateText(bad)) << bad;
  EXPECT_TRUE(ParseDateText("2004-02-29"));
  // 1900 is a century not divisible by 400, so it has no 29 February, while 2004 does.
  EXPECT_FALSE(ParseDateText("1900-02-29"));
}

TEST(Dates, ComEpochAndPartsRoundTrip) {
  // Day 0 is 1899-12-30, so 1900-01-01 is day 2.
  EXPECT_EQ(DateFromParts(1899, 12, 30), 0.0);
  EXPECT_EQ(DateFromParts(1900, 1, 1), 2.0);
  // A time of day before the epoch still formats as that day and hour.
  EXPECT_EQ(FormatDateText(DateFromParts(1899, 12, 29, 6, 0, 0)), "1899-12-29 06:00:00");
  // Found by fuzzing: a raw date far outside the calendar overflowed day arithmetic.
  EXPECT_EQ(ErrorOf([] { (void)Variant::Date(-1e287).ToText(); }), "Overflow");
  // NaN also raises rather than formatting.
  EXPECT_EQ(ErrorOf([] { (void)Variant::Date(std::nan("")).ToText(); }), "Overflow");
  // The last second of the year must survive the trip from parts to a double and back, from year
  // 100 to 9999.
  for (int y : {100, 1753, 2006, 9999}) {
    DateParts p = PartsFromDate(DateFromParts(y, 12, 31, 23, 59, 59));
    EXPECT_EQ(p.year, y);
    EXPECT_EQ(p.second, 59);
  }
}

// Reassigning a must leave b's text intact. FromRaw then follows a VT_BYREF|VT_VARIANT reference
// into b, so c takes the pointed-to type VT_BSTR, not the reference type.
TEST(Variant, CopiesOwnTheirTextAndReadThroughReferences) {
  Variant a = Variant::Text("现金");
  Variant b = a;
  a = Variant::I2(1);
  EXPECT_EQ(b.ToText(), "现金");
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = b.raw_mut();
  Variant c = Variant::FromRaw(ref);
  EXPECT_EQ(c.type(), VT_BSTR);
  EXPECT_EQ(c.ToText(), "现金");
  EXPECT_EQ(DecimalToText(DecimalNegate(*DecimalFromText("1.5"))), "-1.5");
}

// A host on Windows reads a decimal variant with the DECIMAL laid over the whole
// VARIANT; a by-reference decimal copied by value must keep its type.
TEST(Variant, DecimalOverlaysTheVariantAsWindowsLaysItOut) {
  // The byte offsets below assume the 24-byte VARIANT.
  static_assert(sizeof(VARIANT) == 24);
  Variant d = Dec("-12.3456");
  const VARIANT& raw = d.raw();
  const auto* bytes = reinterpret_cast<const unsigned char*>(&raw);
  EXPECT_EQ(raw.vt, VT_DECIMAL);
  // The DECIMAL overlays the whole VARIANT: bytes 0-1 hold vt, byte 2 the scale, byte 3 the sign,
  // and bytes 8-15 the low 64 bits. So -12.3456 is 123456 at scale 4 with sign 0x80.
  EXPECT_EQ(bytes[2], 4);     // scale
  EXPECT_EQ(bytes[3], 0x80);  // sign
  uint64_t lo;
  std::memcpy(&lo, bytes + 8, sizeof lo);
  EXPECT_EQ(lo, 123456u);

  DECIMAL held = *DecimalFromText("7.25");
  // The field overlaying vt is zero here, so a copy that took the DECIMAL bytes whole would lose
  // VT_DECIMAL. The tests expect the type from the reference instead.
  held.wReserved = 0;  // what a host leaves in a DECIMAL it owns
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_DECIMAL;
  ref.pdecVal = &held;
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &ref), S_OK);
  EXPECT_EQ(copy.vt, VT_DECIMAL);
  EXPECT_EQ(DecimalToText(copy.decVal), "7.25");
  EXPECT_EQ(Variant::FromRaw(ref).ToText(), "7.25");
}
