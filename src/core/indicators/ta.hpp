// Technical indicators over float64 bar columns (high h, low l, close c,
// volume v).  Each follows the standard definition with the usual default
// settings; a function returning false yields "no result" (the series is
// shorter than the indicator needs), and callers then store nothing or fail
// the column pick exactly as a missing library result would.
#pragma once

#include "indicators/rolling.hpp"

#include <cstdint>

namespace korvane::core::indicators {

// Simple / exponential moving average (EMA seeded with the SMA of the first
// `length` values, then recursive with alpha = 2 / (length + 1)).
bool sma(In c, std::size_t length, Out out);
bool ema(In c, std::size_t length, Out out);

// Wilder RSI: 100 * rma(gain) / (rma(gain) + |rma(loss)|).
bool rsi(In c, std::size_t length, Out out);
// MACD line: ema(12) - ema(26); no result under 26 rows.
bool macd(In c, std::size_t fast, std::size_t slow, std::size_t signal, Out out);
// Bollinger band mean +/- k * sample std over `length` rows.
bool bbands(In c, std::size_t length, double k, Out upper, Out lower);
// Stochastic %K (k=14, smoothed over 3) and %D (3-row mean of %K).
bool stoch(In h, In l, In c, std::size_t k, std::size_t d, std::size_t smooth_k, Out pk, Out pd);
bool willr(In h, In l, In c, std::size_t length, Out out);
bool cci(In h, In l, In c, std::size_t length, double constant, Out out);
bool atr(In h, In l, In c, std::size_t length, Out out);
bool adx(In h, In l, In c, std::size_t length, Out out);
void obv(In c, In v, Out out);
// Typical-price VWAP restarting at each change of `group` (calendar day keys);
// rows whose key is INT64_MIN (no date) get NaN.
void vwap(In h, In l, In c, In v, const std::int64_t *group, Out out);
// Cumulative VWAP from the first row, never restarting.
void vwap_cumulative(In h, In l, In c, In v, Out out);
bool supertrend(In h, In l, In c, std::size_t length, double mult, Out out);
// One Ichimoku line (0 conversion over 9 rows, 1 base over 26, 2 leading
// span A shifted 26 rows); no result under the 52 rows of the full cloud.
bool ichimoku_line(In h, In l, int line, Out out);
// Leading span A from the conversion (midprice 9) and base (midprice 26) lines.
void ichimoku_span_a(In tenkan, In kijun, Out out);
// (highest high + lowest low) / 2 over `length` rows.
void midprice(In h, In l, std::size_t length, Out out);
bool kst(In c, Out out);
bool tsi(In c, std::size_t fast, std::size_t slow, std::size_t signal, Out out);
bool uo(In h, In l, In c, Out out);
bool mfi(In h, In l, In c, In v, std::size_t length, Out out);
void ad(In h, In l, In c, In v, Out out);

// The reduced set used without the indicator library: RSI from 14-row simple
// means of gains and losses, and the adjusted-EWM MACD line.
void basic_rsi(In c, std::size_t length, Out out);
void basic_macd(In c, Out out);

}  // namespace korvane::core::indicators
