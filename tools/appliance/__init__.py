"""The test appliance: a real server playing the appliance's side of the
agents' conversations, scripted by tests through a small control API."""

PRODUCT = "tavo-kalix"
VERSION = "0.1.0-test"
