// End-to-end scenarios: filled in as the agent's tasks are wired.
#include <gtest/gtest.h>

#include "e2e/rig.h"
