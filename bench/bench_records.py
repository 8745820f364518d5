"""Record base on a 100k-row users table: pooled connections against a fresh
psycopg2 connection per call (what a connection-per-operation store does).

Run:  PYTHONPATH=build/<dir>/pkg python3 bench/bench_records.py [--rows 100000] [--seconds 3]

Needs a PostgreSQL server (KORVANE_TEST_PG_HOST / _PORT / _USER / _PASSWORD,
defaults 127.0.0.1, 5432, postgres, empty): a throw-away database is created,
migrated with the package's migrations, filled with --rows users and dropped.
No peer beyond psycopg2 and bcrypt (both runtime dependencies) is needed.

Single-row operations, each timed for --seconds in one run:
  * find:  UserModel.find(id)                vs  connect, SELECT ... WHERE id = %s, close
  * where: UserModel.where({"username": u})  vs  connect, SELECT ... WHERE username = %s, close
  * save:  user.save() of a loaded record     vs  connect, UPDATE ... WHERE id = %s RETURNING *, commit, close
Prints operations per second for both and the ratio (target: pooled >= 5x),
and, for reference, the same statement on one persistent psycopg2 connection
(the floor any connection handling can reach: a write's commit waits for the
server's WAL flush whatever the handling).

bcrypt's share is reported apart: UserModel.authenticate and create_user spend
nearly all their time in bcrypt (the library's default cost), which no
connection handling changes; the lines show the bcrypt time alone next to the
whole call.
"""
import argparse
import os
import random
import time

import bcrypt
import psycopg2
import psycopg2.extras

from scratch_pg import migrate, scratch_database


def rate(fn, seconds):
    fn()  # warm
    n, t0 = 0, time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        fn()
        n += 1
    return n / (time.perf_counter() - t0)


def per_call(fn, n):
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--seconds", type=float, default=3.0)
    args = ap.parse_args()

    with scratch_database() as (name, params, env):
        os.environ.update(env)
        migrate()
        from korvane_ai.model import base_model
        from korvane_ai.model.account_records import UserModel

        fresh_params = dict(params, dbname=name)
        hashed = bcrypt.hashpw(b"bench-password", bcrypt.gensalt()).decode()
        with psycopg2.connect(**fresh_params) as conn, conn.cursor() as cur:
            psycopg2.extras.execute_values(
                cur, "INSERT INTO users (username, email, password_hash, role) VALUES %s",
                ((f"user{i:06d}", f"user{i:06d}@example.com", hashed, "admin" if i % 50 == 0 else "user")
                 for i in range(args.rows)), page_size=5000)
            cur.execute("ANALYZE users")
            cur.execute("SELECT id, username FROM users")
            users = cur.fetchall()
        conn.close()
        rnd = random.Random(7)

        def fresh(sql, values, commit=False):
            conn = psycopg2.connect(**fresh_params)
            try:
                cur = conn.cursor()
                cur.execute(sql, values)
                rows = cur.fetchall()
                if commit:
                    conn.commit()
                cur.close()
                return rows
            finally:
                conn.close()

        keep = psycopg2.connect(**fresh_params)

        def persistent(sql, values, commit=False):
            cur = keep.cursor()
            cur.execute(sql, values)
            rows = cur.fetchall()
            keep.commit()
            cur.close()
            return rows

        loaded = UserModel.find(users[0][0])
        save_sql = ("UPDATE users SET username = username, email = email, role = role, is_active = is_active, "
                    "updated_at = NOW() WHERE id = %s RETURNING *")
        ops = {
            "find": (lambda: UserModel.find(rnd.choice(users)[0]),
                     lambda f: f("SELECT * FROM users WHERE id = %s", (rnd.choice(users)[0],))),
            "where": (lambda: UserModel.where({"username": rnd.choice(users)[1]}),
                      lambda f: f("SELECT * FROM users WHERE username = %s", (rnd.choice(users)[1],))),
            "save": (loaded.save, lambda f: f(save_sql, (users[0][0],), commit=True)),
        }
        print(f"users table: {args.rows} rows; {args.seconds:.0f} s per measurement")
        print(f"{'operation':<10}{'pooled ops/s':>14}{'fresh conn ops/s':>18}{'ratio':>8}{'one conn (floor)':>18}")
        for op, (pooled, peer) in ops.items():
            a = rate(pooled, args.seconds)
            b = rate(lambda: peer(fresh), args.seconds)
            c = rate(lambda: peer(persistent), args.seconds)
            print(f"{op:<10}{a:>14.0f}{b:>18.0f}{a / b:>7.1f}x{c:>18.0f}")
        keep.close()

        print("\nbcrypt's share (library default cost):")
        check = per_call(lambda: bcrypt.checkpw(b"bench-password", hashed.encode()), 5)
        auth = per_call(lambda: UserModel.authenticate("user000001", "bench-password"), 5)
        print(f"  authenticate: {auth * 1e3:8.1f} ms per call, bcrypt.checkpw alone {check * 1e3:8.1f} ms "
              f"({check / auth:.0%})")
        salt_hash = per_call(lambda: bcrypt.hashpw(b"bench-password", bcrypt.gensalt()), 5)
        counter = iter(range(10 ** 9))
        create = per_call(lambda: UserModel.create_user(f"new{next(counter)}", f"new{next(counter)}@x", "pw"), 5)
        print(f"  create_user:  {create * 1e3:8.1f} ms per call, bcrypt.hashpw alone {salt_hash * 1e3:8.1f} ms "
              f"({salt_hash / create:.0%})")
        base_model.close_connections()


if __name__ == "__main__":
    main()
