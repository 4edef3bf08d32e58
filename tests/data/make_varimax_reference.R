# Writes varimax_reference.txt: varimax rotations by R's stats::varimax.
#
# Run from this folder: Rscript make_varimax_reference.R
# (R comes from Debian's r-base-core; nothing beyond base R is used.)
#
# Each case holds an input loading matrix L (p x k, row-major) and, for Kaiser
# normalisation on and off and for two settings of R's relative tolerance eps,
# the rotated loadings and the rotation matrix R returns. The settings are
# R's default 1e-5 and -1, which runs all of R's 1000 iterations: its test on
# the relative rise of a sum of singular values stops about 1e-7 short of the
# optimum in the loadings even at eps = 1e-15. Numbers carry 17 significant
# digits so that they read back exactly.
#
# Inputs: the weight loadings W of a PLS1 fit (NIPALS on standardised data) of
# the demo's data set, ../../examples/process_yield.csv, at k = 3 and k = 5;
# and random normal loadings from a seeded generator.

pls1_weights <- function(X, y, k) {
  X <- scale(X)
  y <- drop(scale(y))
  W <- matrix(0, ncol(X), k)
  for (a in seq_len(k)) {
    w <- drop(crossprod(X, y))
    w <- w / sqrt(sum(w^2))
    t <- drop(X %*% w)
    tt <- sum(t^2)
    p <- drop(crossprod(X, t)) / tt
    X <- X - outer(t, p)
    y <- y - t * sum(y * t) / tt
    W[, a] <- w
  }
  W
}

num <- function(x) paste(sprintf("%.17g", x), collapse = " ")

cases <- list()
demo <- read.csv("../../examples/process_yield.csv")
X <- as.matrix(demo[, -ncol(demo)])
y <- demo[, ncol(demo)]
for (k in c(3, 5)) cases[[sprintf("demo_k%d", k)]] <- pls1_weights(X, y, k)
set.seed(20240611)
cases[["random_8x2"]] <- matrix(rnorm(16), 8, 2)
cases[["random_20x4"]] <- matrix(rnorm(80), 20, 4)
cases[["random_30x6"]] <- matrix(rnorm(180), 30, 6)

out <- file("varimax_reference.txt", "w")
writeLines(c(
  "# varimax reference rotations from R's stats::varimax",
  sprintf("# %s; made by make_varimax_reference.R", R.version.string),
  "# case NAME P K, then L (row-major); then per run: run NORMALIZE EPS,",
  "# loadings (row-major), rotmat (row-major); EPS -1 runs all 1000 iterations"), out)
for (name in names(cases)) {
  L <- cases[[name]]
  writeLines(sprintf("case %s %d %d", name, nrow(L), ncol(L)), out)
  writeLines(paste("L", num(t(L))), out)
  for (normalize in c(TRUE, FALSE)) {
    for (eps in c(-1, 1e-5)) {
      r <- varimax(L, normalize = normalize, eps = eps)
      writeLines(sprintf("run %s %s", if (normalize) "true" else "false",
                         sprintf("%.17g", eps)), out)
      writeLines(paste("loadings", num(t(unclass(r$loadings)))), out)
      writeLines(paste("rotmat", num(t(r$rotmat))), out)
    }
  }
}
close(out)
