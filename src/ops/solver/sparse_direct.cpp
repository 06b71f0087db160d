#include "ops/solver/sparse_direct.hpp"

#include <dlfcn.h>

#include <algorithm>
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
const char* const kRigidHint = " \u2014 is every body held against rigid motion?";

// "the matrix is singular or nearly so (a pivot fell to 3e-19 of its column) — is every body held
// against rigid motion?"
std::string nearly_singular_text(double pivot) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2g", pivot);
  return std::string("the matrix is singular or nearly so (a pivot fell to ") + buf + " of its column)" + kRigidHint;
}

void check_structure(const CscView& a, const char* who) {
  PYM_ASSERT(a.col_offsets.size() == a.n + 1 && a.col_offsets.front() == 0 &&
                 a.col_offsets.back() == a.row_indices.size() && a.row_indices.size() == a.values.size(),
             std::string(who) + ": malformed compressed columns");
  for (std::uint64_t j = 0; j < a.n; ++j)
    PYM_ASSERT(a.col_offsets[j] <= a.col_offsets[j + 1], std::string(who) + ": column offsets decrease");
  for (std::uint64_t r : a.row_indices) PYM_ASSERT(r < a.n, std::string(who) + ": row index outside the matrix");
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

class CholeskyFactors final : public SparseFactors {
 public:
  explicit CholeskyFactors(const CscView& lower) : n_(lower.n) {
    cholmod_l_start(&common_);
    common_.print = 0;
    common_.supernodal = CHOLMOD_SUPERNODAL;
    common_.nmethods = 1;
    common_.method[0].ordering = CHOLMOD_AMD;
    common_.postorder = 1;

    cholmod_sparse a{};
    a.nrow = a.ncol = lower.n;
    a.nzmax = lower.values.size();
    a.p = as_long(lower.col_offsets);
    a.i = as_long(lower.row_indices);
    a.x = const_cast<double*>(lower.values.data());
    a.stype = -1;
    a.itype = CHOLMOD_LONG;
    a.xtype = CHOLMOD_REAL;
    a.dtype = CHOLMOD_DOUBLE;
    a.sorted = 1;
    a.packed = 1;

    factor_ = cholmod_l_analyze(&a, &common_);
    if (!factor_ || common_.status < CHOLMOD_OK) fail_with(cholmod_status_text(common_.status));
    const int ok = cholmod_l_factorize(&a, factor_, &common_);
    if (common_.status == CHOLMOD_NOT_POSDEF || factor_->minor < factor_->n) {
      const std::uint64_t pivot = factor_->minor;
      release();
      throw NotPositiveDefinite{pivot};
    }
    if (!ok || common_.status < CHOLMOD_OK) fail_with(cholmod_status_text(common_.status));
    const double pivot = smallest_relative_pivot(lower);
    if (!(pivot >= kSingularPivot)) fail_with(nearly_singular_text(pivot));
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
  // The smallest pivot L_kk² relative to the diagonal entry of its column: round-off level when a
  // rigid motion is left free and the pivots stayed positive by chance.
  double smallest_relative_pivot(const CscView& lower) const {
    if (!factor_->is_super) return 1.0;
    const auto* super = static_cast<const SuiteSparse_long*>(factor_->super);
    const auto* pi = static_cast<const SuiteSparse_long*>(factor_->pi);
    const auto* px = static_cast<const SuiteSparse_long*>(factor_->px);
    const auto* lx = static_cast<const double*>(factor_->x);
    const auto* perm = static_cast<const SuiteSparse_long*>(factor_->Perm);
    const std::size_t supernodes = factor_->nsuper;
    std::vector<double> ratio(supernodes);
    par::for_ranges(supernodes, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t sn = first; sn < last; ++sn) {
        const SuiteSparse_long k1 = super[sn], k2 = super[sn + 1], rows = pi[sn + 1] - pi[sn];
        double least = std::numeric_limits<double>::infinity();
        for (SuiteSparse_long j = k1; j < k2; ++j) {
          const double l = lx[px[sn] + (j - k1) * rows + (j - k1)];
          const auto col = static_cast<std::uint64_t>(perm ? perm[j] : j);
          double diagonal = 0.0;
          for (std::uint64_t e = lower.col_offsets[col]; e < lower.col_offsets[col + 1]; ++e) {
            if (lower.row_indices[e] == col) diagonal += lower.values[e];
          }
          least = std::min(least, diagonal > 0.0 ? l * l / diagonal : 0.0);
        }
        ratio[sn] = least;
      }
    });
    return ratio.empty() ? 1.0 : *std::min_element(ratio.begin(), ratio.end());
  }

  [[noreturn]] void fail_with(const std::string& text) {
    release();
    throw Error::message(text);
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
  LuFactors(const CscView& a, bool transposed)
      : n_(a.n),
        transposed_(transposed),
        offsets_(a.col_offsets.begin(), a.col_offsets.end()),
        indices_(a.row_indices.begin(), a.row_indices.end()),
        values_(a.values.begin(), a.values.end()) {
    double control[UMFPACK_CONTROL];
    double info[UMFPACK_INFO];
    umfpack_dl_defaults(control);
    // The library's own choice: the symmetric strategy (diagonal pivots first, A + Aᵀ ordered) for
    // a structurally symmetric pattern such as a stiffness or a saddle point, else the unsymmetric
    // one (COLAMD). The ordering is AMD, or METIS where AMD's fill is large (3-D meshes).
    control[UMFPACK_STRATEGY] = UMFPACK_STRATEGY_AUTO;
    control[UMFPACK_ORDERING] = UMFPACK_ORDERING_CHOLMOD;
    const auto n = static_cast<SuiteSparse_long>(a.n);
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
    status = umfpack_dl_numeric(p, i, x, symbolic, &numeric_, control, info);
    umfpack_dl_free_symbolic(&symbolic);
    if (status == UMFPACK_WARNING_singular_matrix) {
      const std::string why = singular_column_text();
      release();
      throw Error::message(why);
    }
    if (status < UMFPACK_OK) {
      release();
      if (status == UMFPACK_ERROR_out_of_memory) throw std::bad_alloc();
      throw Error::message(umfpack_status_text(status));
    }
    // The library's rcond, min |U_ii| / max |U_ii|, mixes the units of a saddle point's unknowns;
    // each pivot against its own column does not.
    const double pivot = smallest_relative_pivot();
    if (!(pivot >= kSingularPivot)) {
      release();
      throw Error::message(nearly_singular_text(pivot));
    }
  }
  ~LuFactors() override { release(); }
  LuFactors(const LuFactors&) = delete;
  LuFactors& operator=(const LuFactors&) = delete;

  std::uint64_t size() const override { return n_; }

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
  // The smallest |U_kk| relative to the largest entry of its column in the row-scaled matrix. A
  // free rigid motion leaves a pivot at round-off level, whatever the units of the unknowns.
  double smallest_relative_pivot() const {
    std::vector<SuiteSparse_long> q(n_);
    std::vector<double> diag(n_), scale(n_);
    SuiteSparse_long do_recip = 0;
    const int s = umfpack_dl_get_numeric(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, q.data(),
                                         diag.data(), &do_recip, scale.data(), numeric_);
    if (s != UMFPACK_OK) return 1.0;
    if (!do_recip) {
      for (double& v : scale) v = 1.0 / v;
    }
    std::vector<double> ratio(n_);
    par::for_ranges(n_, par::kTaskGrain, [&](std::size_t first, std::size_t last) {
      for (std::size_t k = first; k < last; ++k) {
        const auto col = static_cast<std::uint64_t>(q[k]);
        double largest = 0.0;
        for (std::uint64_t e = offsets_[col]; e < offsets_[col + 1]; ++e)
          largest = std::max(largest, std::fabs(values_[e]) * scale[indices_[e]]);
        ratio[k] = largest > 0.0 ? std::fabs(diag[k]) / largest : 0.0;
      }
    });
    return *std::min_element(ratio.begin(), ratio.end());
  }

  // The first column of the matrix whose pivot is zero, from U's diagonal and the column order.
  std::string singular_column_text() const {
    std::vector<SuiteSparse_long> q(n_);
    std::vector<double> diag(n_);
    SuiteSparse_long do_recip = 0;
    const int s = umfpack_dl_get_numeric(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, q.data(),
                                         diag.data(), &do_recip, nullptr, numeric_);
    if (s == UMFPACK_OK) {
      for (std::uint64_t k = 0; k < n_; ++k) {
        if (diag[k] == 0.0) {
          const std::uint64_t col = static_cast<std::uint64_t>(q[k]);
          return "column " + std::to_string(col) + " has no usable pivot (the matrix is singular)" + kRigidHint;
        }
      }
    }
    return std::string("the matrix is singular") + kRigidHint;
  }
  void release() {
    if (numeric_) umfpack_dl_free_numeric(&numeric_);
  }

  std::uint64_t n_;
  bool transposed_;
  std::vector<std::uint64_t> offsets_, indices_;
  std::vector<double> values_;
  void* numeric_ = nullptr;
};

}  // namespace

std::shared_ptr<const SparseFactors> cholesky_factors(const CscView& lower) {
  check_structure(lower, "cholesky");
  cap_library_threads();
  return std::make_shared<const CholeskyFactors>(lower);
}

std::shared_ptr<const SparseFactors> lu_factors(const CscView& a, bool transposed) {
  check_structure(a, "lu");
  cap_library_threads();
  return std::make_shared<const LuFactors>(a, transposed);
}

}  // namespace pym
