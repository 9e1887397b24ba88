#!/usr/bin/env bash
# Services the tests need that a fresh machine may lack. Nothing to do yet.
exit 0
