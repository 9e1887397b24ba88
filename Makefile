# make demo  - set everything up (virtual environment, build) and run the demo
# make test  - set everything up and run every test
PY ?= python3.11
VENV := .venv
VPY := $(CURDIR)/$(VENV)/bin/python
STAMP := $(VENV)/.deps-stamp
BUILD := build/dev
JOBS ?= $(shell nproc)

.PHONY: all demo test build bench wheel clean format style

# The one formatting style: .clang-format for the C++, ruff (pyproject.toml)
# for the Python.
PY_TREES := src tests bench examples
CPP_FILES = $(shell find src bench/native -name '*.cpp' -o -name '*.hpp')

all: build

$(STAMP): constraints.txt requirements-dev.txt
	test -x $(VPY) || $(PY) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip
	$(VPY) -m pip install -q -c constraints.txt -r requirements-dev.txt
	echo "$(CURDIR)/src" > "$$($(VPY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/tavrin_core_dev.pth"
	touch $(STAMP)

# Builds every extension module beside its source (src/tavrin_core/...).
build: $(STAMP)
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DTAVRIN_INPLACE=ON -DTAVRIN_BENCH=ON -DPython_EXECUTABLE=$(VPY) > /dev/null
	$(VENV)/bin/cmake --build $(BUILD) -j $(JOBS)

test: build style
	bash tests/services.sh
	$(VPY) -m pytest -q -p no:cacheprovider

# Fails when a file is not in the house style; `make format` puts it there.
style: $(STAMP)
	$(VENV)/bin/ruff check -q $(PY_TREES)
	$(VENV)/bin/ruff format --check -q $(PY_TREES)
	@$(VENV)/bin/clang-format --dry-run -Werror $(CPP_FILES)

format: $(STAMP)
	$(VENV)/bin/ruff check -q --fix $(PY_TREES)
	$(VENV)/bin/ruff format -q $(PY_TREES)
	@$(VENV)/bin/clang-format -i $(CPP_FILES)

demo: build
	bash tests/services.sh
	$(VPY) examples/demo.py

bench: build
	for b in bench/bench_*.py; do $(VPY) $$b || exit 1; done

# The package as a user installs it: a wheel built by scikit-build-core,
# installed into a throw-away environment and imported there.
wheel: $(STAMP)
	rm -rf dist build/wheel-venv
	$(VPY) -m pip wheel -q --no-build-isolation --no-deps -c constraints.txt -w dist .
	$(PY) -m venv build/wheel-venv
	build/wheel-venv/bin/pip install -q -c constraints.txt dist/*.whl
	cd /tmp && $(CURDIR)/build/wheel-venv/bin/python $(CURDIR)/tests/import_all.py

clean:
	rm -rf build dist $(VENV)
	find src -name '*.so' -delete
	rm -rf src/tavrin_core/_lib
