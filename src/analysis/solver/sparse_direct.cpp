#include "analysis/solver/sparse_direct.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <thread>
#include <mutex>
#include <new>
#include <string>

#include <cholmod.h>
#include <umfpack.h>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "base/error.hpp"
#include "base/parallel.hpp"

namespace pym {

namespace {

static_assert(sizeof(SuiteSparse_long) == sizeof(std::uint64_t), "64-bit SuiteSparse indices expected");

// SuiteSparse reads the index arrays as signed 64-bit integers; ours are unsigned of the same width.
SuiteSparse_long* as_long(std::span<const std::uint64_t> s) {
  return reinterpret_cast<SuiteSparse_long*>(const_cast<std::uint64_t*>(s.data()));
}

// A function of a library that the solvers' libraries loaded, or null.
void* loaded_symbol(std::initializer_list<const char*> libs, const char* name) {
  for (const char* lib : libs) {
    if (void* h = dlopen(lib, RTLD_NOW | RTLD_NOLOAD)) {
      if (void* f = dlsym(h, name)) return f;
    }
  }
  return nullptr;
}

// The factorizations run on the caller's thread while our worker pool waits, but OpenBLAS and the
// OpenMP loops of CHOLMOD keep thread pools of their own, whose threads spin between calls. On a
// busy machine every such region then waits for time slices, and a factorization can slow down a
// hundredfold. So the BLAS gets no more threads than our pool has and than there are idle cores,
// and OpenMP sizes its teams by the machine's load.
void cap_library_threads() {
  using SetInt = void (*)(int);
  static const auto set_blas = reinterpret_cast<SetInt>(
      loaded_symbol({"libopenblas.so.0", "libopenblas.so", "libblas.so.3"}, "openblas_set_num_threads"));
  static const auto set_dynamic = reinterpret_cast<SetInt>(loaded_symbol({"libgomp.so.1"}, "omp_set_dynamic"));
  if (set_dynamic) set_dynamic(1);
  if (!set_blas) return;
  std::size_t want = std::min<std::size_t>(
      static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency())),
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  double load = 0.0;
  const unsigned cores = std::thread::hardware_concurrency();
  if (cores > 0 && getloadavg(&load, 1) == 1) {
    const double idle = static_cast<double>(cores) - load;
    want = std::min<std::size_t>(want, idle < 1.0 ? 1 : static_cast<std::size_t>(idle));
  }
  static std::mutex m;
  static int current = 0;
  std::lock_guard<std::mutex> g(m);
  const int n = static_cast<int>(std::max<std::size_t>(want, 1));
  if (n != current) {
    set_blas(n);
    current = n;
  }
}

// Below this size relative to its column a pivot is taken for round-off: the matrix is singular.
constexpr double kSingularPivot = 1e-11;
// Iterative refinement steps of an LU solve, at most.
constexpr int kRefinementSteps = 2;

void check_structure(const CscView& a, const char* who) {
  PYM_ASSERT(a.col_offsets.size() == a.n + 1 && a.col_offsets.front() == 0 &&
                 a.col_offsets.back() == a.row_indices.size() && a.row_indices.size() == a.values.size(),
             std::string(who) + ": malformed compressed columns");
  for (std::uint64_t j = 0; j < a.n; ++j)
    PYM_ASSERT(a.col_offsets[j] <= a.col_offsets[j + 1], std::string(who) + ": column offsets decrease");
  for (std::uint64_t r : a.row_indices) PYM_ASSERT(r < a.n, std::string(who) + ": row index outside the matrix");
}

// The first position k in [0, n) whose pivot is negligible, by ratio(k) = |pivot| / column scale;
// n when none is. A non-finite pivot (ratio NaN) first throws FactorOverflow.
template <class Ratio>
std::uint64_t first_negligible_pivot(std::uint64_t n, Ratio&& ratio) {
  std::atomic<std::uint64_t> first{n};
  par::for_ranges(n, par::kTaskGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi && k < first.load(std::memory_order_relaxed); ++k) {
      const double r = ratio(k);
      if (r < kSingularPivot || std::isnan(r)) {
        std::uint64_t seen = first.load(std::memory_order_relaxed);
        while (k < seen && !first.compare_exchange_weak(seen, k, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  });
  const std::uint64_t k = first.load();
  if (k < n && std::isnan(ratio(k))) throw FactorOverflow{};
  return k;
}

// The diagonal entry of each column of a lower (or upper) triangle in compressed columns.
std::vector<double> diagonal_of(const CscView& a) {
  std::vector<double> d(a.n, 0.0);
  par::for_ranges(a.n, par::kTaskGrain, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      for (std::uint64_t e = a.col_offsets[j]; e < a.col_offsets[j + 1]; ++e)
        if (a.row_indices[e] == j) d[j] += a.values[e];
    }
  });
  return d;
}

// ---- CHOLMOD ----

std::string cholmod_status_text(int status) {
  switch (status) {
    case CHOLMOD_OUT_OF_MEMORY: return "out of memory";
    case CHOLMOD_TOO_LARGE: return "the factor would be too large (integer overflow)";
    case CHOLMOD_INVALID: return "invalid input";
    case CHOLMOD_NOT_INSTALLED: return "a required module of the library is not installed";
    case CHOLMOD_GPU_PROBLEM: return "GPU failure";
    default: return "failure (status " + std::to_string(status) + ")";
  }
}

cholmod_sparse symmetric_lower(const CscView& lower, const double* values) {
  cholmod_sparse a{};
  a.nrow = a.ncol = lower.n;
  a.nzmax = lower.values.size();
  a.p = as_long(lower.col_offsets);
  a.i = as_long(lower.row_indices);
  a.x = const_cast<double*>(values);
  a.stype = -1;
  a.itype = CHOLMOD_LONG;
  a.xtype = CHOLMOD_REAL;
  a.dtype = CHOLMOD_DOUBLE;
  a.sorted = 1;
  a.packed = 1;
  return a;
}

class CholeskyFactors final : public SparseFactors {
 public:
  CholeskyFactors(const CscView& lower, const CancelCheck& cancel) : n_(lower.n) {
    cholmod_l_start(&common_);
    try {
      build(lower, cancel);
    } catch (...) {
      release();
      throw;
    }
  }
  ~CholeskyFactors() override { release(); }
  CholeskyFactors(const CholeskyFactors&) = delete;
  CholeskyFactors& operator=(const CholeskyFactors&) = delete;

  std::uint64_t size() const override { return n_; }

  std::vector<double> solve(std::span<const double> b) const override {
    PYM_ASSERT(b.size() == n_, "cholesky solve: right-hand side of the wrong length");
    std::vector<double> rhs(b.begin(), b.end());
    cholmod_dense d{};
    d.nrow = n_;
    d.ncol = 1;
    d.nzmax = n_;
    d.d = n_;
    d.x = rhs.data();
    d.xtype = CHOLMOD_REAL;
    d.dtype = CHOLMOD_DOUBLE;
    // The common holds status words and workspace: one solve at a time per factor.
    std::lock_guard<std::mutex> g(mutex_);
    cholmod_dense* x = cholmod_l_solve(CHOLMOD_A, factor_, &d, &common_);
    if (!x) {
      if (common_.status == CHOLMOD_OUT_OF_MEMORY) throw std::bad_alloc();
      panic("cholesky solve: " + cholmod_status_text(common_.status));
    }
    const double* xs = static_cast<const double*>(x->x);
    std::vector<double> out(xs, xs + n_);
    cholmod_l_free_dense(&x, &common_);
    return out;
  }

 private:
  void build(const CscView& lower, const CancelCheck& cancel) {
    common_.print = 0;
    common_.supernodal = CHOLMOD_SUPERNODAL;
    // The LU's rule: AMD, then nested dissection (METIS) where AMD fills much (3-D meshes), the
    // ordering of lesser fill kept. On a 3-D cube METIS makes the factor about half as large.
    common_.nmethods = 0;
    common_.postorder = 1;

    cholmod_sparse a = symmetric_lower(lower, lower.values.data());
    factor_ = cholmod_l_analyze(&a, &common_);
    if (!factor_ || common_.status < CHOLMOD_OK) fail_with(common_.status);
    cancel();
    const int ok = cholmod_l_factorize(&a, factor_, &common_);
    if (common_.status == CHOLMOD_NOT_POSDEF || factor_->minor < factor_->n) classify_failure(lower);
    if (!ok || common_.status < CHOLMOD_OK) fail_with(common_.status);
    cancel();
    const std::vector<double> diagonal = diagonal_of(lower);
    const std::uint64_t k = first_negligible_pivot(n_, [&](std::size_t j) { return relative_pivot(j, diagonal); });
    if (k < n_) throw SingularMatrix{column_at(k)};
  }

  // A pivot that is not positive: a matrix with a diagonal entry that is not positive is
  // indefinite; otherwise the scaled matrix D^-½·A·D^-½ (unit diagonal) shifted by the singular
  // threshold decides. It factorizes when the failed pivot was negligible (a singular, positive
  // semi-definite matrix such as a free body) and fails again when it was clearly negative.
  [[noreturn]] void classify_failure(const CscView& lower) {
    const std::uint64_t minor = factor_->minor;
    const std::vector<double> diagonal = diagonal_of(lower);
    if (std::any_of(diagonal.begin(), diagonal.end(), [](double d) { return !(d > 0.0); })) {
      // A zero diagonal is indefinite unless its whole row and column are zero (a DOF that nothing
      // touches, which makes the matrix singular).
      std::vector<char> coupled(n_, 0);
      for (std::uint64_t j = 0; j < n_; ++j) {
        for (std::uint64_t e = lower.col_offsets[j]; e < lower.col_offsets[j + 1]; ++e) {
          const std::uint64_t i = lower.row_indices[e];
          if (i > j && lower.values[e] != 0.0) coupled[i] = coupled[j] = 1;
        }
      }
      std::uint64_t isolated = n_;
      for (std::uint64_t j = 0; j < n_; ++j) {
        if (diagonal[j] > 0.0) continue;
        if (diagonal[j] < 0.0 || coupled[j] || std::isnan(diagonal[j])) throw NotPositiveDefinite{minor};
        isolated = std::min(isolated, j);
      }
      throw SingularMatrix{isolated};
    }
    std::vector<double> scaled(lower.values.size());
    std::vector<double> root(n_);
    for (std::uint64_t j = 0; j < n_; ++j) root[j] = 1.0 / std::sqrt(diagonal[j]);
    par::for_ranges(n_, par::kTaskGrain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) {
        for (std::uint64_t e = lower.col_offsets[j]; e < lower.col_offsets[j + 1]; ++e)
          scaled[e] = lower.values[e] * root[lower.row_indices[e]] * root[j];
      }
    });
    cholmod_sparse a = symmetric_lower(lower, scaled.data());
    double shift[2] = {kSingularPivot, 0.0};
    common_.status = CHOLMOD_OK;
    cholmod_l_factorize_p(&a, shift, nullptr, 0, factor_, &common_);
    if (common_.status == CHOLMOD_OK && factor_->minor == factor_->n) throw SingularMatrix{column_at(minor)};
    throw NotPositiveDefinite{minor};
  }

  // L_kk² relative to the diagonal entry of its column, for position k of the elimination order.
  double relative_pivot(std::size_t k, const std::vector<double>& diagonal) const {
    if (!factor_->is_super) return 1.0;
    const double l = pivot_at(k);
    if (!std::isfinite(l)) return std::numeric_limits<double>::quiet_NaN();
    const double d = diagonal[column_at(k)];
    return d > 0.0 ? l * l / d : 0.0;
  }
  double pivot_at(std::size_t k) const {
    const auto* lx = static_cast<const double*>(factor_->x);
    const auto* super = static_cast<const SuiteSparse_long*>(factor_->super);
    const auto* pi = static_cast<const SuiteSparse_long*>(factor_->pi);
    const auto* px = static_cast<const SuiteSparse_long*>(factor_->px);
    // The supernode holding column k: the last whose first column is at most k.
    const SuiteSparse_long* it = std::upper_bound(super, super + factor_->nsuper, static_cast<SuiteSparse_long>(k));
    const std::size_t sn = static_cast<std::size_t>(it - super) - 1;
    const SuiteSparse_long rows = pi[sn + 1] - pi[sn], j = static_cast<SuiteSparse_long>(k) - super[sn];
    return lx[px[sn] + j * rows + j];
  }
  std::uint64_t column_at(std::uint64_t k) const {
    const auto* perm = static_cast<const SuiteSparse_long*>(factor_->Perm);
    return perm ? static_cast<std::uint64_t>(perm[k]) : k;
  }

  [[noreturn]] void fail_with(int status) {
    if (status == CHOLMOD_OUT_OF_MEMORY) throw std::bad_alloc();
    throw Error::message(cholmod_status_text(status));
  }
  void release() {
    if (factor_) cholmod_l_free_factor(&factor_, &common_);
    if (started_) {
      cholmod_l_finish(&common_);
      started_ = false;
    }
  }

  std::uint64_t n_;
  mutable cholmod_common common_{};
  cholmod_factor* factor_ = nullptr;
  bool started_ = true;
  mutable std::mutex mutex_;
};

// ---- UMFPACK ----

std::string umfpack_status_text(int status) {
  switch (status) {
    case UMFPACK_ERROR_out_of_memory: return "out of memory";
    case UMFPACK_ERROR_invalid_matrix: return "invalid matrix structure";
    case UMFPACK_ERROR_n_nonpositive: return "the matrix has no rows";
    case UMFPACK_ERROR_argument_missing: return "a required argument is missing";
    case UMFPACK_ERROR_ordering_failed: return "the fill-reducing ordering failed";
    case UMFPACK_ERROR_internal_error: return "internal error of the library";
    default: return "failure (status " + std::to_string(status) + ")";
  }
}

class LuFactors final : public SparseFactors {
 public:
  // The matrix is copied: the refinement steps of every solve multiply by it.
  LuFactors(const CscView& a, bool transposed, const CancelCheck& cancel)
      : n_(a.n),
        transposed_(transposed),
        offsets_(a.col_offsets.begin(), a.col_offsets.end()),
        indices_(a.row_indices.begin(), a.row_indices.end()),
        values_(a.values.begin(), a.values.end()) {
    try {
      build(cancel);
    } catch (...) {
      release();
      throw;
    }
  }
  ~LuFactors() override { release(); }
  LuFactors(const LuFactors&) = delete;
  LuFactors& operator=(const LuFactors&) = delete;

  std::uint64_t size() const override { return n_; }
  FactorCost cost() const override { return cost_; }

  std::vector<double> solve(std::span<const double> b) const override {
    PYM_ASSERT(b.size() == n_, "lu solve: right-hand side of the wrong length");
    double control[UMFPACK_CONTROL];
    double info[UMFPACK_INFO];
    umfpack_dl_defaults(control);
    control[UMFPACK_IRSTEP] = kRefinementSteps;
    std::vector<double> x(n_);
    const int status =
        umfpack_dl_solve(transposed_ ? UMFPACK_At : UMFPACK_A, as_long(offsets_), as_long(indices_), values_.data(),
                         x.data(), b.data(), numeric_, control, info);
    if (status == UMFPACK_ERROR_out_of_memory) throw std::bad_alloc();
    // A singular factor never gets here; a solve warning leaves non-finite values the caller sees.
    PYM_ASSERT(status >= UMFPACK_OK, "lu solve: " + umfpack_status_text(status));
    return x;
  }

 private:
  void build(const CancelCheck& cancel) {
    double control[UMFPACK_CONTROL];
    double info[UMFPACK_INFO];
    umfpack_dl_defaults(control);
    // The library's own choice: the symmetric strategy (diagonal pivots first, A + Aᵀ ordered) for
    // a structurally symmetric pattern such as a stiffness or a saddle point, else the unsymmetric
    // one (COLAMD). The ordering is AMD, or METIS where AMD's fill is large (3-D meshes).
    control[UMFPACK_STRATEGY] = UMFPACK_STRATEGY_AUTO;
    control[UMFPACK_ORDERING] = UMFPACK_ORDERING_CHOLMOD;
    const auto n = static_cast<SuiteSparse_long>(n_);
    SuiteSparse_long* p = as_long(offsets_);
    SuiteSparse_long* i = as_long(indices_);
    const double* x = values_.data();
    void* symbolic = nullptr;
    int status = umfpack_dl_symbolic(n, n, p, i, x, &symbolic, control, info);
    if (status != UMFPACK_OK) {
      if (symbolic) umfpack_dl_free_symbolic(&symbolic);
      if (status == UMFPACK_ERROR_out_of_memory) throw std::bad_alloc();
      throw Error::message(umfpack_status_text(status));
    }
    try {
      cancel();
    } catch (...) {
      umfpack_dl_free_symbolic(&symbolic);
      throw;
    }
    status = umfpack_dl_numeric(p, i, x, symbolic, &numeric_, control, info);
    umfpack_dl_free_symbolic(&symbolic);
    if (status < UMFPACK_OK) {
      if (status == UMFPACK_ERROR_out_of_memory) throw std::bad_alloc();
      throw Error::message(umfpack_status_text(status));
    }
    cost_.flops = std::max(0.0, info[UMFPACK_FLOPS]);
    cost_.entries = std::max(0.0, info[UMFPACK_LNZ]) + std::max(0.0, info[UMFPACK_UNZ]);
    cancel();
    // A zero pivot (the library's singular warning) and one at round-off level are one case. The
    // library's rcond, min |U_ii| / max |U_ii|, mixes the units of a saddle point's unknowns; each
    // pivot against its own column of the row-scaled matrix does not.
    const std::uint64_t column = first_negligible_column();
    if (column < n_) throw SingularMatrix{column};
    if (status == UMFPACK_WARNING_singular_matrix) throw SingularMatrix{SingularMatrix::kUnknownColumn};
  }

  // The column of the first pivot, in elimination order, that is zero or below kSingularPivot of
  // the largest entry of its column in the row-scaled matrix; n when none is.
  std::uint64_t first_negligible_column() const {
    std::vector<SuiteSparse_long> q(n_);
    std::vector<double> diag(n_), scale(n_);
    SuiteSparse_long do_recip = 0;
    const int s = umfpack_dl_get_numeric(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, q.data(),
                                         diag.data(), &do_recip, scale.data(), numeric_);
    if (s != UMFPACK_OK) return n_;
    if (!do_recip) {
      for (double& v : scale) v = 1.0 / v;
    }
    const std::uint64_t k = first_negligible_pivot(n_, [&](std::size_t k) {
      const auto col = static_cast<std::uint64_t>(q[k]);
      if (!std::isfinite(diag[k])) return std::numeric_limits<double>::quiet_NaN();
      double largest = 0.0;
      for (std::uint64_t e = offsets_[col]; e < offsets_[col + 1]; ++e)
        largest = std::max(largest, std::fabs(values_[e]) * scale[indices_[e]]);
      return largest > 0.0 ? std::fabs(diag[k]) / largest : 0.0;
    });
    return k < n_ ? static_cast<std::uint64_t>(q[k]) : n_;
  }

  void release() {
    if (numeric_) umfpack_dl_free_numeric(&numeric_);
  }

  std::uint64_t n_;
  bool transposed_;
  std::vector<std::uint64_t> offsets_, indices_;
  std::vector<double> values_;
  void* numeric_ = nullptr;
  FactorCost cost_;
};

}  // namespace

std::shared_ptr<const SparseFactors> cholesky_factors(const CscView& lower, const CancelCheck& cancel) {
  check_structure(lower, "cholesky");
  cap_library_threads();
  return std::make_shared<const CholeskyFactors>(lower, cancel);
}

std::shared_ptr<const SparseFactors> lu_factors(const CscView& a, bool transposed, const CancelCheck& cancel) {
  check_structure(a, "lu");
  cap_library_threads();
  return std::make_shared<const LuFactors>(a, transposed, cancel);
}

}  // namespace pym
