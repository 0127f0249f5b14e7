// How long a JavaScript test waits: the one factor of core/testing/time_limits.h,
// read from KZ9_TEST_TIME_FACTOR (a number of at least 1; anything else
// counts as 1), scaling every limit a test keeps as a guard against a hang.
const given = Number(process.env.KZ9_TEST_TIME_FACTOR);
export const timeFactor = Number.isFinite(given) && given >= 1 && given <= 1000 ? given : 1;

// `ms` times the factor, in whole milliseconds.
export const scaled = (ms) => Math.ceil(ms * timeFactor);
