import diskcache as plain
import pytest

from tavrin_core.contrib import diskcache

SMALL = 64 * 1024  # a size limit the test crosses quickly (values of 1 KiB stay in the database)


def fill(store, n=200):
    for i in range(n):
        store.set(key=f"k{i}", value=b"x" * 1024)


def test_plain_diskcache_evicts_above_its_size_limit(tmp_path):
    # What the access module is for: the default policy drops keys silently.
    with plain.Cache(directory=str(tmp_path), size_limit=SMALL) as store:
        fill(store)
        assert len(store) < 200


def test_stores_never_evict(tmp_path):
    with diskcache.Cache(directory=str(tmp_path), size_limit=SMALL) as store:
        fill(store)
        assert len(store) == 200 and store.eviction_policy == "none"


def test_a_store_made_with_eviction_is_switched_off_when_opened(tmp_path):
    with plain.Cache(directory=str(tmp_path), size_limit=SMALL, eviction_policy="least-recently-used"):
        pass
    with diskcache.Cache(directory=str(tmp_path)) as store:
        fill(store)
        assert len(store) == 200
    with plain.Cache(directory=str(tmp_path)) as store:  # the setting is kept in the store
        assert store.eviction_policy == "none"


def test_asking_for_eviction_is_refused(tmp_path):
    with pytest.raises(ValueError, match="never evict"):
        diskcache.Cache(directory=str(tmp_path), eviction_policy="least-recently-stored")


def test_lock_is_diskcache_lock(tmp_path):
    assert diskcache.Lock is plain.Lock
    with diskcache.Cache(directory=str(tmp_path)) as store:
        lock = diskcache.Lock(cache=store, key="cid")
        with lock:
            assert lock.locked()
        assert not lock.locked()
