import io
import pickle

import pytest
from tavrin_core.common.pickler import TavrinForkingPickler


class Point:
    def __init__(self, x):
        self.x = x


def dump(obj, pickler=TavrinForkingPickler, **kwargs):
    buf = io.BytesIO()
    pickler(buf, **kwargs).dump(obj)
    return pickle.loads(buf.getvalue())


@pytest.fixture
def registry():
    saved = dict(TavrinForkingPickler._extra_reducers)
    yield TavrinForkingPickler._extra_reducers
    TavrinForkingPickler._extra_reducers.clear()
    TavrinForkingPickler._extra_reducers.update(saved)


def test_registered_reducer_is_used_and_replaceable(registry):
    TavrinForkingPickler.register(Point, lambda p: (str, (f"first {p.x}",)))
    TavrinForkingPickler.register(type=Point, reduce=lambda p: (str, (f"point {p.x}",)))
    assert len(registry) == 1
    assert dump(Point(3)) == "point 3"
    # everything else is cloudpickle's: a lambda pickles by value
    assert dump(lambda: 41)() == 41


def test_subclasses_share_the_registry(registry):
    class Sub(TavrinForkingPickler):
        pass

    Sub.register(Point, lambda p: (int, (p.x,)))
    assert TavrinForkingPickler._extra_reducers[Point] is Sub._extra_reducers[Point]
    assert dump(Point(7), pickler=Sub) == 7 and dump(Point(8)) == 8


def test_constructor_arguments(registry):
    for kwargs in ({}, {"protocol": 2}, {"protocol": None, "buffer_callback": None}):
        assert dump([1, 2], **kwargs) == [1, 2]
    with pytest.raises(TypeError):
        TavrinForkingPickler.register([], len)  # an unhashable type key
    assert registry == {}
