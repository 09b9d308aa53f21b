"""What only the PostgreSQL store has to get right: claims shared by many claimers, a claim that stays an
index probe on a large table, migrations started together, and the password kept out of sight."""
import asyncio
import json

import pytest

from conftest import new_database
from test_store import accept_comments

pytestmark = pytest.mark.postgresql


@pytest.fixture(scope="session")
def million_finished(postgresql_cluster):
    """A database whose events table holds a million small finished events and a few with work left."""
    import psycopg
    url = new_database(postgresql_cluster)
    with psycopg.connect(url, autocommit=True) as connection:
        connection.execute("INSERT INTO deliveries (received_at) SELECT 0 FROM generate_series(1, 1000)")
        # Keys and deliveries in index order, so that the indexes grow at their ends, and no foreign key
        # checked row by row: several times faster.
        connection.execute("SET session_replication_role = replica")
        connection.execute("INSERT INTO events (key, delivery_id, account, field, state, attempts) "
                           "SELECT 'k' || lpad(n::text, 7, '0'), 1 + n / 1000, '1', 'comments', 'done', 1 "
                           "FROM generate_series(0, 999999) AS n")
        connection.execute("INSERT INTO events (key, delivery_id, state, next_attempt, lease_until) "
                           "SELECT 'w' || n, 1, (ARRAY['pending', 'waiting', 'in_flight'])[1 + n % 3], n, n "
                           "FROM generate_series(1, 30) AS n")
        connection.execute("VACUUM ANALYZE events")
    return url


def plan_nodes(plan):
    yield plan
    for child in plan.get("Plans", []):
        yield from plan_nodes(child)


def test_the_claim_reads_the_partial_indexes_on_a_million_finished_events(million_finished):
    import psycopg
    from tavelmoor.webhooks.store.postgres import _CLAIM
    with psycopg.connect(million_finished, autocommit=True) as connection:
        [(plan,)] = connection.execute("EXPLAIN (FORMAT JSON) " + _CLAIM, {
            "limit": 16, "lease": 60.0, "max_attempts": 8, "token": 1}).fetchall()
    scans = [(node["Node Type"], node.get("Index Name")) for node in plan_nodes(plan[0]["Plan"])
             if node.get("Relation Name") == "events"]
    assert not [scan for scan in scans if scan[0] not in ("Index Scan", "Index Only Scan", "ModifyTable")], scans
    assert {"events_pending", "events_waiting", "events_in_flight"} <= {index for _, index in scans}


def test_claimers_at_once_never_take_an_event_twice(postgresql):
    from tavelmoor.webhooks.store import StoreOptions, open_store

    async def scenario():
        stores = [await open_store(postgresql, StoreOptions(pool_size=4)) for _ in range(3)]
        try:
            await accept_comments(stores[0], 300)
            taken = []

            async def claimer(store):
                while claims := (await store.claim(7, lease=60.0, max_attempts=8)).claims:
                    taken.extend(claim.id for claim in claims)
            await asyncio.gather(*(claimer(store) for store in stores for _ in range(4)))
            assert sorted(taken) == list(range(1, 301))
        finally:
            await asyncio.gather(*(store.close() for store in stores))
    asyncio.run(asyncio.wait_for(scenario(), 60))


def test_processes_that_start_together_migrate_the_schema_once(postgresql_cluster):
    import psycopg
    from tavelmoor.webhooks.store.postgres import SCHEMA_VERSION, PostgresStore
    url = postgresql_cluster.url(new_database(postgresql_cluster, "template0").rsplit("/", 1)[1])

    async def scenario():
        stores = await asyncio.gather(*(PostgresStore.open(url, pool_size=1) for _ in range(4)))
        await asyncio.gather(*(store.close() for store in stores))
        return sorted(store.migrated for store in stores)
    assert asyncio.run(scenario()) == [(0, SCHEMA_VERSION)] + [(SCHEMA_VERSION, SCHEMA_VERSION)] * 3
    with psycopg.connect(url) as connection:
        assert connection.execute("SELECT version FROM tavelmoor_schema").fetchall() == [(SCHEMA_VERSION,)]


@pytest.mark.parametrize("database, shown", [
    ("postgresql://app:pa%3Ass@db.example:5432/inbox?sslmode=require",
     "postgresql://app:***@db.example:5432/inbox?sslmode=require"),
    ("postgresql://app@db.example/inbox?password=pass&application_name=x",
     "postgresql://app@db.example/inbox?password=***&application_name=x"),
    ("postgresql:///inbox?host=/run/postgresql", "postgresql:///inbox?host=/run/postgresql"),
    ("host=db.example password='p a\\'ss' dbname=inbox", "host=db.example password=*** dbname=inbox"),
])
def test_a_connection_string_is_shown_with_its_password_masked(database, shown):
    from tavelmoor.webhooks.store.postgres import masked
    assert masked(database) == shown


def test_the_password_comes_from_the_environment_or_a_file_and_is_never_shown(postgresql, tmp_path):
    import subprocess
    import sys
    from conftest import POSTGRESQL_PASSWORD
    from test_service import service_env

    def migrate(database, **env):
        environment = {key: value for key, value in service_env().items() if key != "PGPASSWORD"}
        return subprocess.run([sys.executable, "-P", "-m", "tavelmoor.webhooks", "migrate", "--database", database],
                              capture_output=True, text=True, env={**environment, **env}, timeout=60)
    (tmp_path / "password").write_text(POSTGRESQL_PASSWORD + "\n", encoding="utf-8")
    assert migrate(postgresql, PGPASSWORD_FILE=str(tmp_path / "password")).stdout == \
        "tavelmoor-webhooks: schema at version 1 already\n"
    wrong = postgresql.replace("postgres@", "postgres:not-the-password@")
    refused = migrate(wrong)
    assert refused.returncode == 2 and "password authentication failed" in refused.stderr
    assert "postgres:***@127.0.0.1" in refused.stderr and "not-the-password" not in refused.stderr
