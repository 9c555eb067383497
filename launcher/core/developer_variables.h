// The developer variables: BRND_ settings that change how the launcher runs.
#pragma once

// Whether a developer BRND_ variable was set when first asked.
bool HasDeveloperVariables();
// The same test on one environment entry ("NAME=value" or "NAME").
bool IsDeveloperVariable(const char* entry);
