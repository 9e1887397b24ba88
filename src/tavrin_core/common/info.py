"""Application identity."""

APP_NAME = "tavrin"
