// A DLL for the loader's tests: one exported function with a known answer.
extern "C" __declspec(dllexport) int tolvira_probe_value() {
  return 42;
}
