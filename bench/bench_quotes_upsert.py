"""Bulk upsert of market data bars: MarketDataModel.bulk_insert against psycopg2 on
one connection, 100k bars (bars per second), side by side in one run.

Run:  PYTHONPATH=build/<dir>/pkg python3 bench/bench_quotes_upsert.py [--bars 100000] [--repeat 3]

Needs a PostgreSQL server (KORVANE_TEST_PG_HOST / _PORT / _USER / _PASSWORD,
defaults 127.0.0.1, 5432, postgres, empty): a throw-away database is created,
migrated with the package's migrations and dropped at the end.  No peer beyond
psycopg2 (a runtime dependency) is needed.

Each figure is the best of --repeat runs over the same --bars bars (maps with
text times and ids, as the market data controller hands them on):
  * insert:  the bars are new (the table is emptied before each run)
  * update:  every bar exists already (ON CONFLICT ... DO UPDATE for each)
Peers, each in one transaction on one open connection:
  * execute_batch:  psycopg2.extras.execute_batch of the one-row upsert (page 500)
  * execute_values: psycopg2.extras.execute_values of the multi-row upsert (page 5000),
                    the floor for a VALUES-list form (no in-list duplicate handling)
Target: bulk_insert >= 20k bars per second.
"""
import argparse
import datetime as dt
import os
import time

import psycopg2
import psycopg2.extras

from scratch_pg import market, migrate, scratch_database

COLS = ("time", "symbol_id", "broker_id", "timeframe_id", "open", "high", "low", "close", "volume", "vwap",
        "spread", "bid", "ask")
SETS = ", ".join(f"{c} = EXCLUDED.{c}" for c in COLS[4:])


def make_bars(n, symbol, timeframe, bump):
    t0 = dt.datetime(2020, 1, 1)
    out = []
    for i in range(n):
        c = 100.0 + (i % 977) * 0.25 + bump
        out.append({"time": (t0 + dt.timedelta(minutes=i)).isoformat(sep=" "), "symbol_id": symbol,
                    "timeframe_id": timeframe, "open": c - 0.5, "high": c + 1.0, "low": c - 1.0, "close": c,
                    "volume": 1000.0 + i, "vwap": c + 0.1, "spread": 0.02, "bid": c - 0.01, "ask": c + 0.01})
    return out


def best(fn, prepare, repeat):
    times = []
    for _ in range(repeat):
        prepare()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bars", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    with scratch_database() as (name, params, env):
        os.environ.update(env)
        migrate()
        from korvane_ai.model import base_model
        from korvane_ai.model.quotes_records import MarketDataModel

        conn = psycopg2.connect(dbname=name, **params)
        symbol, timeframe = market(conn)

        first = make_bars(args.bars, symbol, timeframe, 0.0)
        second = make_bars(args.bars, symbol, timeframe, 0.5)

        def empty():
            with conn.cursor() as cur:
                cur.execute("TRUNCATE market_data")
            conn.commit()

        def filled():
            empty()
            MarketDataModel.bulk_insert(first)

        def rows_of(bars):
            return [tuple(b.get(c) for c in COLS) for b in bars]

        one_row = (f"INSERT INTO market_data ({', '.join(COLS)}) VALUES ({', '.join(['%s'] * len(COLS))}) "
                   f"ON CONFLICT (time, symbol_id, timeframe_id) DO UPDATE SET {SETS}")
        many_rows = (f"INSERT INTO market_data ({', '.join(COLS)}) VALUES %s "
                     f"ON CONFLICT (time, symbol_id, timeframe_id) DO UPDATE SET {SETS}")

        def batch(bars):
            with conn.cursor() as cur:
                psycopg2.extras.execute_batch(cur, one_row, rows_of(bars), page_size=500)
            conn.commit()

        def values(bars):
            with conn.cursor() as cur:
                psycopg2.extras.execute_values(cur, many_rows, rows_of(bars), page_size=5000)
            conn.commit()

        def ours(bars):
            assert MarketDataModel.bulk_insert(bars) == len(bars)

        print(f"{args.bars} bars per call, best of {args.repeat}; bars per second")
        print(f"{'case':<8}{'bulk_insert':>14}{'execute_batch':>16}{'execute_values':>16}")
        for case, prepare, bars in (("insert", empty, first), ("update", filled, second)):
            figures = [args.bars / best(lambda: f(bars), prepare, args.repeat) for f in (ours, batch, values)]
            print(f"{case:<8}" + "".join(f"{v:>{w}.0f}" for v, w in zip(figures, (14, 16, 16))))
        conn.close()
        base_model.close_connections()


if __name__ == "__main__":
    main()
