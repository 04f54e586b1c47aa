"""The operations of Node, in the order the class publishes its operator methods and the
module adds the functions that mirror them."""

OPERATION_NAMES = [
    "log", "log1p", "abs", "sign", "pow", "csdemean", "csstd", "replace", "fillna", "filter", "clip",
    "ffill", "cumsum", "cumprod", "rolling_sum", "rolling_mean", "rolling_max", "rolling_min",
    "rolling_argmax", "rolling_argmin", "rolling_skew", "rolling_kurt", "rolling_rank", "rolling_std",
    "rolling_var", "rolling_corr", "rolling_cov", "expanding_max", "expanding_min", "shift",
    "rolling_ols", "rolling_residual",
]
