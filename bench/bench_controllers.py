"""Controllers' paged listings and the bulk market-data insert over PostgreSQL.

Run:  PYTHONPATH=build/<dir>/pkg python3 bench/bench_controllers.py [--rows 100000] [--bars 100000]

Needs a PostgreSQL server (KORVANE_TEST_PG_HOST / _PORT / _USER / _PASSWORD,
defaults 127.0.0.1, 5432, postgres, empty): a throw-away database is created,
migrated with the package's migrations, filled and dropped.  No peer beyond
psycopg2 (a runtime dependency) is needed.

Side by side in one run, at a tenth of --rows and at --rows catalogue models and
backtest sessions:
  * ModelController.get_models and BacktestController.get_backtest_sessions,
    page 1 and page 500 (20 per page): one COUNT and one LIMIT/OFFSET page in the
    database, against the load-everything form (all() / where() of every record,
    counted and cut in memory, the page's records turned into maps).
    Target: paged >= 50x faster, and flat in the table size.
  * MarketDataController.insert_market_data of --bars bars (validation of every bar,
    then one transaction).  Target: >= 20k bars per second.
"""
import argparse
import datetime
import os
import statistics
import time
import uuid

import psycopg2
import psycopg2.extras

from scratch_pg import market, migrate, scratch_database


def timed(fn, repeat):
    fn()  # warm
    runs = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        runs.append(time.perf_counter() - t0)
    return statistics.median(runs)


def load_everything(ctl, cls, conditions, page, per_page, message):
    """The listing as first specified: every matching record loaded, counted and cut in memory."""
    rows = cls.where(conditions) if conditions else cls.all()
    start = (page - 1) * per_page
    return ctl.paginated_response(data=[r.to_dict() for r in rows[start:start + per_page]], total=len(rows),
                                  page=page, per_page=per_page, message=message)


def fill(conn, rows, model_for_sessions):
    """Grow the catalogue and the backtest sessions to `rows` rows each."""
    with conn.cursor() as cur:
        cur.execute("SELECT count(*) FROM models")
        have = cur.fetchone()[0]
        cur.execute("INSERT INTO models (name, version, type, framework, status, created_at) "
                    "SELECT 'model-' || g, '1.0', 'classification', 'xgboost', 'development', "
                    "TIMESTAMP '2024-01-01' + g * INTERVAL '1 second' FROM generate_series(%s, %s) g",
                    (have, rows - 1))
        cur.execute("INSERT INTO backtest_sessions (model_id, name, status, config, start_date, end_date, created_at) "
                    "SELECT %s, 'session-' || g, 'pending', '{\"fee\": 0.1}', '2024-01-01', '2024-02-01', "
                    "TIMESTAMP '2024-01-01' + g * INTERVAL '1 second' FROM generate_series(%s, %s) g",
                    (model_for_sessions, have, rows - 1))
    conn.commit()
    # A steady table, as autovacuum keeps it: visibility map set, statistics current.
    conn.autocommit = True
    with conn.cursor() as cur:
        cur.execute("VACUUM ANALYZE models")
        cur.execute("VACUUM ANALYZE backtest_sessions")
    conn.autocommit = False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--bars", type=int, default=100_000)
    args = ap.parse_args()

    with scratch_database() as (name, params, env):
        os.environ.update(env)
        migrate()
        from korvane_ai.controller.catalog_service import ModelController
        from korvane_ai.controller.quotes_service import MarketDataController
        from korvane_ai.controller.replay_service import BacktestController
        from korvane_ai.model.catalog_records import ModelModel
        from korvane_ai.model.replay_records import BacktestModel

        conn = psycopg2.connect(dbname=name, **params)
        with conn.cursor() as cur:
            cur.execute("INSERT INTO models (name, version, created_at) VALUES ('owner', '1.0', '2023-01-01') "
                        "RETURNING id")
            owner = cur.fetchone()[0]
        conn.commit()

        models, sessions = ModelController(), BacktestController()
        cases = [
            ("get_models", models, ModelModel, lambda page: models.get_models(page=page),
             "Models retrieved successfully"),
            ("get_backtest_sessions", sessions, BacktestModel, lambda page: sessions.get_backtest_sessions(page=page),
             "Backtest sessions retrieved successfully"),
        ]
        print(f"{'listing':<24}{'rows':>8}{'page':>6}{'paged ms':>11}{'load-all ms':>13}{'ratio':>9}")
        for rows in sorted({max(args.rows // 10, 1), args.rows}):
            fill(conn, rows, owner)
            for label, ctl, cls, paged, message in cases:
                for page in (1, 500):
                    a = timed(lambda: paged(page), 15)
                    b = timed(lambda: load_everything(ctl, cls, None, page, 20, message), 3)
                    # Same answer both ways.
                    assert paged(page).body == load_everything(ctl, cls, None, page, 20, message).body
                    print(f"{label:<24}{rows + 1:>8}{page:>6}{a * 1e3:>11.2f}{b * 1e3:>13.1f}{b / a:>8.0f}x")

        symbol, timeframe = market(conn)
        t0 = datetime.datetime(2024, 1, 1)
        bars = [{"symbol_id": symbol, "timeframe_id": timeframe,
                 "time": (t0 + datetime.timedelta(minutes=i)).isoformat(),
                 "open": 100.0 + i % 7, "high": 101.0 + i % 7, "low": 99.0 + i % 7, "close": 100.5 + i % 7,
                 "volume": 1000 + i} for i in range(args.bars)]
        quotes = MarketDataController()
        start = time.perf_counter()
        answer = quotes.insert_market_data(bars, str(uuid.uuid4()))
        took = time.perf_counter() - start
        assert answer.status_code == 200, answer.body
        print(f"\ninsert_market_data: {args.bars} bars in {took:.2f} s = {args.bars / took:,.0f} bars/s "
              "(target >= 20,000)")
        conn.close()


if __name__ == "__main__":
    main()
