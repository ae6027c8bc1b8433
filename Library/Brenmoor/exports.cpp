// The shared library's code is the whole of brenmoor_core; exports.map lets
// only the public C functions through.
