/*
 * Tests tabulated curves and the aggregates built from them. Samples of an abscissa and a value
 * (scalar, node field or element field) go through SubEvolution::create, which sorts and checks
 * them; interpolation then returns a stored sample or blends two neighbours, with an out-of-range
 * policy for queries beyond the ends. Evolution groups handles to such curves, so a change made
 * through the aggregate is seen by whoever holds the same curve. Results are mostly compared with
 * exact equality and refusals by their full text, so a reordered formula or a reworded message in
 * the library shows up here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "base/parallel.hpp"
#include "containers/element_field.hpp"
#include "containers/evolution.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/node_field.hpp"
#include "atoms/coords.hpp"

namespace {

// Tail of the out-of-range refusals. It starts with its own space and dash, so tests append it
// directly after the closing bracket of the range.
const std::string kRemedy = " — out_of_range=\"clamp\" holds the end value, \"extrapolate\" extends the end segment";

using namespace pym;
using Names = std::vector<std::string>;
using Vec = std::vector<double>;
using pym::testing::error_of;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Passes the pairs on in the order given, so sorting and checking are left to create and tests can
// feed unsorted or invalid samples.
SubEvolution scalar_curve(std::vector<std::pair<double, double>> xy, OutOfRange p = OutOfRange::Error) {
  std::vector<SubEvolution::Sample> s;
  for (auto [x, y] : xy) s.emplace_back(x, EvolutionValue(y));
  return SubEvolution::create(std::move(s), p);
}

// With no override the curve's stored policy decides. std::get throws if the result is not a
// double, so this suits scalar curves only.
double at(const SubEvolution& c, double x, std::optional<OutOfRange> p = std::nullopt) {
  return std::get<double>(c.interpolate(x, p));
}

// Compares representations because == cannot tell 0.0 from -0.0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// `n` nodes on a line and POI1 supports over them.
struct Nodes {
  // Must be filled before any support is built, since poi1 makes its supports over these
  // coordinates. The constructor therefore adds the nodes first, node i at position i, and only
  // then sets the support of all nodes.
  CoordsHandle coords = CoordsHandle::make(Coords::create(1));
  SubMeshHandle all;
  explicit Nodes(std::uint32_t n) {
    Vec x(n);
    for (std::uint32_t i = 0; i < n; ++i) x[i] = i;
    coords.write()->add_nodes(x);
    std::vector<std::uint32_t> ids(n);
    for (std::uint32_t i = 0; i < n; ++i) ids[i] = i;
    all = poi1(ids);
  }
  // Each call makes a new handle, even for ids used before. Two supports over the same nodes
  // therefore differ under same(), which the support checks below rely on.
  SubMeshHandle poi1(const std::vector<std::uint32_t>& ids) const {
    return SubMeshHandle::make(SubMesh::poi1_from_ids(coords, ids));
  }
};

// A zone with values[r * n + c] = f(r, c).
template <class F>
SubNodeField node_zone(const SubMeshHandle& support, Names names, F&& f) {
  // The names are passed without a move because their count is still needed for the stride. With
  // two names, flat index 5 is row 2, column 1.
  SubNodeField z = SubNodeField::create(support, names);
  const std::size_t n = names.size();
  auto v = z.values_mut();
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = f(i / n, i % n);
  return z;
}

SubNodeFieldHandle handle(SubNodeField z) { return SubNodeFieldHandle::make(std::move(z)); }

// ---- curves: construction --------------------------------------------------------------------

TEST(EvolutionCurve, SamplesAreSortedAndChecked) {
  // An infinite abscissa is a legal sample and sorts to the front; the refusals below concern NaN,
  // duplicates and an empty list.
  const SubEvolution c = scalar_curve({{2, 20}, {0, 0}, {1, 10}, {-kInf, -1}});
  EXPECT_EQ(Vec(c.abscissas().begin(), c.abscissas().end()), (Vec{-kInf, 0, 1, 2}));
  EXPECT_EQ(std::get<double>(c.values()[2]), 10.0);
  EXPECT_EQ(c.out_of_range(), OutOfRange::Error);
  EXPECT_FALSE(c.abscissa_type() || c.ordinate_type());

  struct Case {
    std::vector<std::pair<double, double>> samples;
    std::string message;
  };
  // The two samples at 3 are not neighbours in the input, so duplicates have to be found whatever
  // the order given. 0.0 and -0.0 compare equal and count as one abscissa.
  const std::vector<Case> cases = {
      {{}, "SubEvolution requires at least one sample"},
      {{{0, 1}, {kNaN, 2}}, "SubEvolution: NaN abscissa"},
      {{{3, 1}, {1, 2}, {3, 3}}, "SubEvolution: duplicate abscissa 3"},
      {{{0.5, 1}, {0.5, 2}}, "SubEvolution: duplicate abscissa 0.5"},
      {{{0.0, 1}, {-0.0, 2}}, "SubEvolution: duplicate abscissa 0"},
  };
  for (const Case& k : cases) EXPECT_EQ(error_of([&] { scalar_curve(k.samples); }), k.message);
}

TEST(EvolutionCurve, SortIsStableAndMovesWholeSamples) {
  std::vector<SubEvolution::Sample> s;
  s.emplace_back(1.0, EvolutionValue(10.0));
  s.emplace_back(0.0, EvolutionValue(20.0));
  s.emplace_back(1.0, EvolutionValue(30.0));
  s.emplace_back(-0.0, EvolutionValue(40.0));
  // Sorting alone refuses nothing: equal abscissas stay, in input order. -0.0 equals 0.0, so 40
  // follows 20 instead of preceding it, and 10 stays ahead of 30.
  sort_samples_by_abscissa(s);
  Vec ys;
  for (const auto& [x, v] : s) ys.push_back(std::get<double>(v));
  EXPECT_EQ(ys, (Vec{20, 40, 10, 30}));
}

TEST(EvolutionCurve, KindsAndSupportsMustAgree) {
  Nodes m(3);
  // Lists the same nodes as m.all through another handle. The refusal below shows that supports
  // are matched by handle identity, not by content.
  const SubMeshHandle other = m.poi1({0, 1, 2});
  const auto zero = [](std::size_t, std::size_t) { return 0.0; };
  const auto node = [&](const SubMeshHandle& s, Names n) { return EvolutionValue(node_zone(s, n, zero)); };

  std::vector<SubEvolution::Sample> mixed;
  // The scalar is given first but has the higher abscissa; the expected text names the node kind
  // first.
  mixed.emplace_back(1.0, EvolutionValue(1.0));
  mixed.emplace_back(0.0, node(m.all, {"T"}));
  EXPECT_EQ(error_of([&] { SubEvolution::create(mixed, OutOfRange::Error); }),
            "SubEvolution: mixed value kinds (node and scalar)");

  std::vector<SubEvolution::Sample> supports;
  supports.emplace_back(0.0, node(m.all, {"T"}));
  supports.emplace_back(1.0, node(other, {"T"}));
  EXPECT_EQ(error_of([&] { SubEvolution::create(supports, OutOfRange::Error); }),
            "SubEvolution: node values must share the same support and components");

  std::vector<SubEvolution::Sample> counts;
  counts.emplace_back(0.0, node(m.all, {"T"}));
  counts.emplace_back(1.0, node(m.all, {"T", "u"}));
  EXPECT_EQ(error_of([&] { SubEvolution::create(counts, OutOfRange::Error); }),
            "SubEvolution: node values must share the same support and components");

  // Same count, other names: accepted; interpolation decides.
  std::vector<SubEvolution::Sample> names;
  names.emplace_back(0.0, node(m.all, {"T"}));
  names.emplace_back(1.0, node(m.all, {"u"}));
  SubEvolution c = SubEvolution::create(names, OutOfRange::Error);
  // At 0.5 both samples are needed, so their component names are compared and the mismatch
  // appears. At 1.0 the query hits a stored sample, which is returned without looking at the other
  // one.
  EXPECT_EQ(error_of([&] { c.interpolate(0.5, std::nullopt); }),
            "check_same_components: mismatched components ([\"T\"] vs [\"u\"])");
  EXPECT_EQ(std::get<SubNodeField>(c.interpolate(1.0, std::nullopt)).components(), Names{"u"});

  // The refused call must leave the ordinate type unset. The abscissa type has no such restriction
  // and is accepted on a curve of fields.
  EXPECT_EQ(error_of([&] { c.set_ordinate_type("K"); }), "ordinate type applies to scalar evolutions only (this one is node)");
  EXPECT_FALSE(c.ordinate_type());
  c.set_abscissa_type("time");
  EXPECT_EQ(*c.abscissa_type(), "time");
}

// ---- curves: interpolation -------------------------------------------------------------------

TEST(EvolutionCurve, PoliciesAgainstTheLinearFormula) {
  const SubEvolution c = scalar_curve({{0, 0}, {1, 10}});
  struct Case {
    double x;
    OutOfRange p;
    double expected;
  };
  // On this segment t equals x, so extrapolating to 3 gives 3 * 10 + (1 - 3) * 0 = 30, and to -2
  // gives -20. Clamping also accepts infinite queries, which take the end values.
  const std::vector<Case> cases = {
      {0.25, OutOfRange::Error, 2.5},   {0.25, OutOfRange::Clamp, 2.5}, {0.25, OutOfRange::Extrapolate, 2.5},
      {3, OutOfRange::Extrapolate, 30}, {3, OutOfRange::Clamp, 10},     {-2, OutOfRange::Extrapolate, -20},
      {-2, OutOfRange::Clamp, 0},       {kInf, OutOfRange::Clamp, 10},  {-kInf, OutOfRange::Clamp, 0},
  };
  for (const Case& k : cases) EXPECT_EQ(at(c, k.x, k.p), k.expected) << k.x;
  EXPECT_EQ(error_of([&] { at(c, 3); }), "evolution: abscissa 3 is outside the tabulated range [0, 1]" + kRemedy);
  EXPECT_EQ(error_of([&] { at(c, -0.125, OutOfRange::Error); }),
            "evolution: abscissa -0.125 is outside the tabulated range [0, 1]" + kRemedy);
  // The override does not change the stored policy.
  EXPECT_EQ(c.out_of_range(), OutOfRange::Error);
}

TEST(EvolutionCurve, InsideTheRangeEveryQueryIsTheChordOfItsBracket) {
  // Samples of x^3 on uneven abscissas; between samples the result is the chord's formula.
  const Vec xs = {-1.5, -0.25, 0.0, 0.4, 1.0, 2.75};
  std::vector<std::pair<double, double>> xy;
  for (double x : xs) xy.emplace_back(x, x * x * x);
  const SubEvolution c = scalar_curve(xy, OutOfRange::Extrapolate);
  // Steps of 0.025 from -2 to 3 run past both ends of the table, so the extrapolated end segments
  // are checked as well. Some queries land exactly on a sample: k = 20 gives -1.5.
  for (int k = 0; k <= 200; ++k) {
    const double x = -2.0 + 5.0 * k / 200.0;
    // Finds the first sample at or above x, but stays within segments 1 to 5. Queries below -1.5
    // thus use the first segment and those above 2.75 the last, just as extrapolation does.
    std::size_t i = 1;
    while (i + 1 < xs.size() && xs[i] < x) ++i;
    const double a = xs[i - 1], b = xs[i];
    const double t = (x - a) / (b - a);
    // Written as a weighted sum on purpose: the comparison is exact, and an algebraically equal
    // form such as a + t * (b - a) may round differently.
    const double expected = t * (b * b * b) + (1.0 - t) * (a * a * a);
    const double got = at(c, x);
    if (x == a || x == b) {
      EXPECT_EQ(got, x * x * x);
    } else {
      EXPECT_EQ(got, expected) << x;
    }
  }
}

TEST(EvolutionCurve, HitsReturnTheStoredSampleUnderEveryPolicy) {
  // Values that reveal any arithmetic on a hit. Blending at t = 1 would compute 1 * -0.0 + 0 * y1,
  // which is +0.0 and loses the sign of y2.
  const double y0 = 0.1 + 0.2, y1 = 1.0 / 3.0, y2 = -0.0;
  for (OutOfRange p : {OutOfRange::Error, OutOfRange::Clamp, OutOfRange::Extrapolate}) {
    // The first two abscissas are only 1e-300 apart, so a hit has to mean equality; a tolerance
    // would confuse the two samples.
    const SubEvolution c = scalar_curve({{0, y0}, {1e-300, y1}, {7, y2}}, p);
    EXPECT_TRUE(same_bits(at(c, 0), y0));
    EXPECT_TRUE(same_bits(at(c, -0.0), y0));
    EXPECT_TRUE(same_bits(at(c, 1e-300), y1));
    EXPECT_TRUE(same_bits(at(c, 7), y2));
  }
  // With a single sample there is no segment to extend, so extrapolation returns the only value.
  // Under the error policy the range shrinks to [2, 2] and any other abscissa is refused.
  const SubEvolution one = scalar_curve({{2, 5}});
  EXPECT_EQ(at(one, 2), 5);
  EXPECT_EQ(at(one, -100, OutOfRange::Clamp), 5);
  EXPECT_EQ(at(one, 100, OutOfRange::Extrapolate), 5);
  EXPECT_EQ(error_of([&] { at(one, 2.5); }),
            "evolution: abscissa 2.5 is outside the tabulated range [2, 2]" + kRemedy);
}

TEST(EvolutionCurve, NanQueriesAreRefusedUnderEveryPolicy) {
  const SubEvolution c = scalar_curve({{0, 0}, {1, 1}});
  // NaN compares false with both ends, so range comparisons alone would not catch it. It has to be
  // refused even by the policies that accept every other abscissa.
  for (OutOfRange p : {OutOfRange::Error, OutOfRange::Clamp, OutOfRange::Extrapolate}) {
    EXPECT_THROW(c.interpolate(kNaN, p), NanAbscissa);
    EXPECT_THROW(c.scalar_at(kNaN, p), NanAbscissa);
  }
  try {
    c.interpolate(kNaN, std::nullopt);
  } catch (const Panic& e) {
    EXPECT_STREQ(e.what(), "non-NaN abscissas");
  }
}

TEST(EvolutionCurve, ValueAtAndScalarPairs) {
  const SubEvolution c = scalar_curve({{1, 3}, {0, 1}});
  // The index counts samples in sorted order: position 1 is the sample at abscissa 1, though it
  // was given first.
  EXPECT_EQ(std::get<double>(c.value_at(1)), 3);
  EXPECT_EQ(error_of([&] { c.value_at(2); }), "SubEvolution: frame 2 out of range (len=2)");
  EXPECT_EQ(c.scalar_pairs(), (std::vector<std::pair<double, double>>{{0, 1}, {1, 3}}));
}

// ---- curves of fields ------------------------------------------------------------------------

TEST(EvolutionFieldCurve, NodeValuesAtEveryNodeAgainstTheFormula) {
  Nodes m(1000);
  // Sample k: component c at node r is (k + 1) * r + c * k * k, tabulated at x = k * k.
  std::vector<SubEvolution::Sample> s;
  // Builds the samples from the highest abscissa down, 9, 4, 1, 0, so create has to reorder whole
  // fields. For k = 2, row 5, component 1 the value is 3 * 5 + 4 = 19.
  for (int k = 3; k >= 0; --k) {
    s.emplace_back(k * k, EvolutionValue(node_zone(m.all, {"T", "u"}, [k](std::size_t r, std::size_t c) {
                     return (k + 1.0) * r + c * k * k;
                   })));
  }
  const SubEvolution curve = SubEvolution::create(std::move(s), OutOfRange::Error);
  const auto sample = [](double k, std::size_t r, std::size_t c) { return (k + 1.0) * r + c * k * k; };
  for (double x : {0.0, 0.5, 1.0, 2.5, 9.0, 11.0, 14.0}) {
    for (OutOfRange p : {OutOfRange::Clamp, OutOfRange::Extrapolate}) {
      const auto z = std::get<SubNodeField>(curve.interpolate(x, p));
      EXPECT_TRUE(z.support().same(m.all));
      ASSERT_EQ(z.components(), (Names{"T", "u"}));
      // Picks the upper sample of the bracket, stopping at the last one. For x = 2.5 this is k =
      // 2, the segment from 1 to 4, with t = 1.5 / 3 = 0.5; for x = 14 it is k = 3, with t = 10 /
      // 5 = 2.
      int k = 1;
      while (k < 3 && k * k < x) ++k;
      if (p == OutOfRange::Clamp && x > 9) k = 3;
      const double a = (k - 1) * (k - 1), b = k * k;
      // Clamping beyond 9 is expressed as t = 1, which leaves exactly the last sample in the
      // formula below, so both policies share one expected expression.
      const double t = (p == OutOfRange::Clamp && x > 9) ? 1.0 : (x - a) / (b - a);
      for (std::size_t r = 0; r < 1000; ++r) {
        for (std::size_t c = 0; c < 2; ++c) {
          const double expected = t * sample(k, r, c) + (1.0 - t) * sample(k - 1, r, c);
          ASSERT_EQ(z.values()[r * 2 + c], expected) << x << " " << r << " " << c;
        }
      }
    }
  }
}

TEST(EvolutionFieldCurve, ComponentsPairByNameInTheLowerSamplesOrder) {
  Nodes m(300);
  std::vector<SubEvolution::Sample> s;
  s.emplace_back(0.0, EvolutionValue(node_zone(m.all, {"T", "u", "v"}, [](std::size_t r, std::size_t c) {
                   return r + 100.0 * c;
                 })));
  // Same names in another order: v, T, u.
  s.emplace_back(2.0, EvolutionValue(node_zone(m.all, {"v", "T", "u"}, [](std::size_t r, std::size_t c) {
                   const std::size_t name = (c + 2) % 3;  // v -> 2, T -> 0, u -> 1
                   return 3.0 * (r + 100.0 * name);
                 })));
  const SubEvolution curve = SubEvolution::create(std::move(s), OutOfRange::Error);
  const auto z = std::get<SubNodeField>(curve.interpolate(0.5, std::nullopt));
  ASSERT_EQ(z.components(), (Names{"T", "u", "v"}));
  for (std::size_t r = 0; r < 300; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Each upper value is three times the lower value of the same name, and t is 0.5 / 2 = 0.25.
      // Pairing by position would blend T with v and give 150 instead of 0 at row 0.
      const double lo = r + 100.0 * c, hi = 3.0 * lo;
      EXPECT_EQ(z.values()[r * 3 + c], 0.25 * hi + 0.75 * lo);
    }
  }
}

TEST(EvolutionFieldCurve, ElementValuesBlendAtEveryGaussPoint) {
  Nodes m(4);
  const Mesh segs = Mesh::from_sub(SubMesh::from_connectivity(m.coords, ElementType::SEG2, {0, 1, 1, 2, 2, 3}));
  const FiniteElementSpace space = FiniteElementSpace::lagrange1(segs);
  const SubSpaceHandle sub = space.subs()[0];
  const auto zone = [&](double scale) {
    SubElementField z = SubElementField::create(sub, {"s"});
    auto v = z.values_mut();
    // Numbers the flat storage, so the test does not depend on how many Gauss points a cell has.
    // The values are written before the zone is moved into the sample.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = scale * (i + 1);
    return EvolutionValue(std::move(z));
  };
  std::vector<SubEvolution::Sample> s;
  s.emplace_back(1.0, zone(2.0));
  s.emplace_back(0.0, zone(1.0));
  const SubEvolution curve = SubEvolution::create(std::move(s), OutOfRange::Extrapolate);
  const auto z = std::get<SubElementField>(curve.interpolate(3.0, std::nullopt));
  EXPECT_TRUE(z.support().same(sub));
  EXPECT_EQ(z.cell_count(), 3u);
  // Abscissa 3 lies beyond the table from 0 to 1, so t = 3 and the weights are 3 and -2. The first
  // value is 3 * 2 - 2 * 1 = 4.
  for (std::size_t i = 0; i < z.values().size(); ++i) EXPECT_EQ(z.values()[i], 3.0 * (2.0 * (i + 1)) + (-2.0) * (i + 1));
}

// ---- mapping a field through a curve -----------------------------------------------------------

TEST(EvolutionMapping, RowsReadOnlyTheAbscissaComponent) {
  const SubEvolution c = scalar_curve({{0, 0}, {10, 100}}, OutOfRange::Clamp);
  // Four rows of three components, with NaN everywhere but in column 1. Touching another column
  // would be refused, as the call with column 0 shows. The abscissas 1, 2.5, 20 and -3 give 10,
  // 25, 100 and 0 under clamping.
  const Vec values = {kNaN, 1, kNaN, kNaN, 2.5, kNaN, kNaN, 20, kNaN, kNaN, -3, kNaN};
  EXPECT_EQ(map_rows_through_curve(values, 3, 1, c, std::nullopt, 1), (Vec{10, 25, 100, 0}));
  EXPECT_TRUE(map_rows_through_curve({}, 3, 1, c, std::nullopt, 1).empty());
  EXPECT_THROW(map_rows_through_curve(values, 3, 0, c, std::nullopt, 1), NanAbscissa);
  // One run walks its rows in order: row 2 fails first.
  EXPECT_EQ(error_of([&] { map_rows_through_curve(values, 3, 1, c, OutOfRange::Error, 100); }),
            "evolution: abscissa 20 is outside the tabulated range [0, 10]" + kRemedy);
}

TEST(EvolutionMapping, NodeZoneThroughATransferCurveEqualsTheCurveAtEachRow) {
  Nodes m(5000);
  SubEvolution c = scalar_curve({{0, 1}, {100, 3}, {400, -1}}, OutOfRange::Error);
  // The last row maps 4999 * 0.08 = 399.92, just inside the table. Component x is -1, outside it,
  // so looking up the wrong column would fail under the error policy.
  const SubNodeField zone = node_zone(m.all, {"x", "T"}, [](std::size_t r, std::size_t col) {
    return col == 1 ? (r * 0.08) : -1.0;
  });
  // The preconditions are met one at a time: first an abscissa type must be set, then it must name
  // a component of the zone. Only then is the mapping done.
  EXPECT_EQ(error_of([&] { c.map_node_field(zone, std::nullopt); }),
            "evolution: set the abscissa type to map a field (it selects which field component to look up)");
  c.set_abscissa_type("temp");
  EXPECT_EQ(error_of([&] { c.map_node_field(zone, std::nullopt); }),
            "evolution: the field has no component 'temp' matching the abscissa type");
  c.set_abscissa_type("T");
  const SubNodeField out = c.map_node_field(zone, std::nullopt);
  EXPECT_TRUE(out.support().same(m.all));
  // The output component is called "value" as long as the curve has no ordinate type; once that is
  // set, its text becomes the name.
  EXPECT_EQ(out.components(), Names{"value"});
  for (std::size_t r = 0; r < 5000; ++r) ASSERT_EQ(out.values()[r], c.scalar_at(r * 0.08, std::nullopt));
  c.set_ordinate_type("E");
  EXPECT_EQ(c.map_node_field(zone, std::nullopt).components(), Names{"E"});

  // The result does not depend on the number of threads.
  const auto values_of = [](const SubNodeField& z) { return Vec(z.values().begin(), z.values().end()); };
  Vec one;
  {
    // The enclosing block ends the life of the limit, so the second mapping runs without it. The
    // two results are compared exactly.
    par::ThreadLimit limit(1);
    one = values_of(c.map_node_field(zone, std::nullopt));
  }
  EXPECT_EQ(one, values_of(c.map_node_field(zone, std::nullopt)));

  // Out of range under "error" fails the whole mapping; "clamp" takes the end values.
  const SubNodeField hot = node_zone(m.all, {"T"}, [](std::size_t r, std::size_t) { return r * 1.0; });
  // Only part of the text is checked: rows 401 to 4999 are all out of range, and which of them is
  // reported may depend on how the rows are divided.
  EXPECT_NE(error_of([&] { c.map_node_field(hot, std::nullopt); }).find("is outside the tabulated range [0, 400]"),
            std::string::npos);
  const SubNodeField clamped = c.map_node_field(hot, OutOfRange::Clamp);
  EXPECT_EQ(clamped.values()[4999], -1);
}

TEST(EvolutionMapping, FieldCurvesAreNotTransferFunctions) {
  Nodes m(2);
  std::vector<SubEvolution::Sample> s;
  s.emplace_back(0.0, EvolutionValue(node_zone(m.all, {"T"}, [](std::size_t, std::size_t) { return 1.0; })));
  SubEvolution c = SubEvolution::create(std::move(s), OutOfRange::Error);
  // Setting the type, which matches a component of the zone, leaves the curve's field values as
  // the only reason to refuse.
  c.set_abscissa_type("T");
  const SubNodeField zone = node_zone(m.all, {"T"}, [](std::size_t, std::size_t) { return 0.0; });
  EXPECT_EQ(error_of([&] { c.map_node_field(zone, std::nullopt); }),
            "evolution: a field can only be mapped through a scalar-valued evolution");
  EXPECT_EQ(error_of([&] { c.scalar_at(0.0, std::nullopt); }),
            "evolution: a field can only be mapped through a scalar-valued evolution");
}

// ---- aggregates --------------------------------------------------------------------------------

// Node fields over two supports: zone "T" and zone "u" share the first one.
struct Steps {
  // Declared first because left and right are built from it, and members are initialised in
  // declaration order. The two supports are made once, so fields of different steps share their
  // handles.
  Nodes m{6};
  SubMeshHandle left = m.poi1({0, 1, 2});
  SubMeshHandle right = m.poi1({3, 4, 5});

  // The field of step k: T = k + r, u = 10 k + r, w on the right = -k.
  NodeField field(double k, bool swap = false, bool with_right = true) const {
    // Builds new zones on every call; only the supports are shared. T and u sit on the same
    // support, so support alone cannot tell which zones of two steps belong together. Swapping
    // them tests that pairing.
    NodeField f;
    auto t = handle(node_zone(left, {"T"}, [k](std::size_t r, std::size_t) { return k + r; }));
    auto u = handle(node_zone(left, {"u", "v"}, [k](std::size_t r, std::size_t c) { return 10 * k + r + c; }));
    if (swap) std::swap(t, u);
    f.add_sub(t);
    f.add_sub(u);
    if (with_right) f.add_sub(handle(node_zone(right, {"w"}, [k](std::size_t, std::size_t) { return -k; })));
    return f;
  }
};

TEST(EvolutionAggregate, FieldStepsBecomeOneCurvePerZoneKeepingEveryZoneOfASupport) {
  Steps st;
  // Out of order, the later steps with the zones of the first support in another order.
  const std::vector<std::pair<double, NodeField>> steps = {
      {2.0, st.field(2)}, {0.0, st.field(0, true)}, {1.0, st.field(1, true)}};
  // Zone order follows the step listed first, not the lowest abscissa: the step at 2 has T before
  // u, the one at 0 has u before T, and the frames below start with T.
  const Evolution e = Evolution::from_node_fields(steps, OutOfRange::Clamp);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e.out_of_range(), OutOfRange::Clamp);
  EXPECT_EQ(e.shared_abscissas(), (Vec{0, 1, 2}));
  const auto frames = e.node_frames();
  ASSERT_EQ(frames.size(), 3u);
  // Frame j is the step at abscissa j, since the curves are sorted. In the zone of u and v, flat
  // index 1 is component v of row 0, hence 10 * j + 1.
  for (std::size_t j = 0; j < 3; ++j) {
    const NodeField& f = frames[j];
    ASSERT_EQ(f.size(), 3u);
    const auto t = f.subs()[0].read();
    const auto u = f.subs()[1].read();
    EXPECT_EQ(t->components(), Names{"T"});
    EXPECT_EQ(u->components(), (Names{"u", "v"}));
    EXPECT_TRUE(u->support().same(st.left));
    EXPECT_EQ(t->values()[2], j + 2.0);
    EXPECT_EQ(u->values()[1], 10.0 * j + 1);
    EXPECT_EQ(f.subs()[2].read()->values()[0], -double(j));
  }
  // Frames are copies: writing to one leaves the curves alone.
  frames[0].subs()[0].write()->values_mut()[0] = 99;
  EXPECT_EQ(e.node_frame(0).subs()[0].read()->values()[0], 0.0);

  // Halfway between steps 0 and 1, u at row 0 is 0.5 * 10 = 5. The query at 5 then clamps to step
  // 2, where w is -2.
  const auto mid = std::get<NodeField>(e.interpolate(0.5, std::nullopt));
  EXPECT_EQ(mid.subs()[1].read()->values()[0], 5.0);
  const auto high = std::get<NodeField>(e.interpolate(5, std::nullopt));
  EXPECT_EQ(high.subs()[2].read()->values()[0], -2.0);
  EXPECT_EQ(error_of([&] { e.interpolate(5, OutOfRange::Error); }),
            "evolution: abscissa 5 is outside the tabulated range [0, 2]" + kRemedy);
}

TEST(EvolutionAggregate, FieldStepRefusals) {
  Steps st;
  const auto fails = [](std::vector<std::pair<double, NodeField>> steps) {
    return error_of([&] { Evolution::from_node_fields(steps, OutOfRange::Error); });
  };
  EXPECT_EQ(fails({}), "Evolution::from_node_fields: no sample");
  EXPECT_EQ(fails({{0.0, NodeField()}}), "Evolution::from_node_fields: the first field has no zone");
  EXPECT_EQ(fails({{0.0, st.field(0)}, {1.0, st.field(1, false, false)}}),
            "Evolution::from_node_fields: a step is missing a zone present in the first step");
  // Repeated abscissas are reported with the SubEvolution text, the same one that a single curve
  // gives.
  EXPECT_EQ(fails({{0.0, st.field(0)}, {0.0, st.field(1)}}), "SubEvolution: duplicate abscissa 0");
  // Extra zones of later steps are ignored.
  EXPECT_EQ(Evolution::from_node_fields({{{0.0, st.field(0, false, false)}, {1.0, st.field(1)}}}, OutOfRange::Error)
                .size(),
            2u);
}

TEST(EvolutionAggregate, GridsKindsAndEmptyEvolutions) {
  const Evolution empty;
  EXPECT_EQ(error_of([&] { empty.shared_abscissas(); }), "Evolution: empty evolution");
  EXPECT_EQ(error_of([&] { empty.value_kind(); }), "Evolution: empty evolution");
  EXPECT_EQ(error_of([&] { empty.interpolate(0, std::nullopt); }), "Evolution: cannot interpolate an empty evolution");
  EXPECT_FALSE(empty.abscissa_type() || empty.ordinate_type());

  const auto a = SubEvolutionHandle::make(scalar_curve({{0, 1}, {0.3, 2}}, OutOfRange::Clamp));
  // 0.1 + 0.2 is not the same double as 0.3, so these grids differ in the last bits. Grids are
  // compared exactly, without a tolerance.
  const auto b = SubEvolutionHandle::make(scalar_curve({{0, 5}, {0.1 + 0.2, 6}}, OutOfRange::Extrapolate));
  const Evolution ab = Evolution::pair(a, b);
  // The pair does not inherit the policies of its curves, clamp and extrapolate; it starts with
  // the error policy.
  EXPECT_EQ(ab.out_of_range(), OutOfRange::Error);
  EXPECT_EQ(error_of([&] { ab.shared_abscissas(); }),
            "Evolution: sub-evolutions have different abscissa grids — a frame index is ambiguous");
  EXPECT_EQ(Evolution::pair(a, a).shared_abscissas(), (Vec{0, 0.3}));
  // The Evolution's policy, not the curves', applies; an override applies to every curve.
  EXPECT_NE(error_of([&] { ab.interpolate(1, std::nullopt); }), "");
  EXPECT_EQ(std::get<std::vector<double>>(ab.interpolate(1, OutOfRange::Clamp)), (Vec{2, 6}));
  EXPECT_EQ(error_of([&] { ab.node_frame(0); }), "Evolution: expected node-field values");
  // The curve is scalar, yet the refusal is about the index, so the frame range is checked before
  // the kind of value. In the line above, index 0 is valid and the kind is reported.
  EXPECT_EQ(error_of([&] { Evolution::pair(a, a).node_frame(2); }), "SubEvolution: frame 2 out of range (len=2)");
}

TEST(EvolutionAggregate, CompositionKeepsFirstOccurrences) {
  Nodes m(2);
  std::vector<SubEvolutionHandle> c;
  for (int i = 0; i < 20; ++i) c.push_back(SubEvolutionHandle::make(scalar_curve({{0, double(i)}})));
  std::vector<SubEvolution::Sample> s;
  s.emplace_back(0.0, EvolutionValue(node_zone(m.all, {"T"}, [](std::size_t, std::size_t) { return 0.0; })));
  const auto node = SubEvolutionHandle::make(SubEvolution::create(std::move(s), OutOfRange::Error));

  EXPECT_EQ(Evolution::pair(c[0], c[0]).size(), 1u);
  EXPECT_EQ(error_of([&] { Evolution::pair(c[0], node); }), "Evolution: cannot mix scalar and node sub-evolutions");

  Evolution left;
  for (int i = 0; i < 12; ++i) left.add_sub(c[i]);
  left.add_sub(c[3]);  // add_sub keeps repeats
  EXPECT_EQ(left.size(), 13u);
  Evolution right;
  for (int i = 19; i >= 8; --i) right.add_sub(c[i]);
  const Evolution u = Evolution::union_of(left, right);  // 24 handles: the hashed path
  ASSERT_EQ(u.size(), 20u);
  // The union keeps the 12 distinct handles of left in order and drops its repeat of c[3]. From
  // right, which runs from 19 down to 8, only 19 to 12 are new, so position 12 holds c[31 - 12] =
  // c[19].
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(u.subs()[i].same(c[i]));
  for (int i = 12; i < 20; ++i) EXPECT_TRUE(u.subs()[i].same(c[31 - i]));
  EXPECT_EQ(Evolution::union_of(left, left).size(), 12u);
  // c[5] is already present, and the repeat inside left is removed too, so 13 entries become 12.
  // Adding the new c[15] gives 13.
  EXPECT_EQ(Evolution::union_with_sub(left, c[5]).size(), 12u);
  EXPECT_EQ(Evolution::union_with_sub(left, c[15]).size(), 13u);
  const Evolution su = Evolution::sub_union(c[15], left);
  EXPECT_TRUE(su.subs()[0].same(c[15]));
  EXPECT_EQ(su.size(), 13u);

  // A selection, unlike a union, keeps repeated positions and their order: c[2], c[2], c[0].
  const std::vector<std::size_t> pos = {2, 2, 0};
  const Evolution sel = left.select(pos);
  EXPECT_EQ(sel.size(), 3u);
  EXPECT_TRUE(sel.subs()[1].same(c[2]));
  const std::vector<std::size_t> bad = {13};
  EXPECT_EQ(error_of([&] { left.select(bad); }), "index 13 out of bounds (len=13)");

  Evolution scalars = Evolution::pair(c[0], c[1]);
  // The kind is checked before the handle is stored, so the refused call leaves the size at 2.
  EXPECT_EQ(error_of([&] { scalars.add_sub(node); }), "Evolution: cannot mix scalar and node sub-evolutions");
  EXPECT_EQ(scalars.size(), 2u);
}

TEST(EvolutionAggregate, MappingWholeFieldsNeedsOneScalarCurve) {
  Steps st;
  const NodeField f = st.field(3);
  // The curve multiplies by 10. Its abscissa type is set through the handle, so the evolutions
  // built from that handle below see it.
  auto curve = SubEvolutionHandle::make(scalar_curve({{0, 0}, {100, 1000}}));
  curve.write()->set_abscissa_type("T");
  const Evolution two = Evolution::pair(curve, SubEvolutionHandle::make(scalar_curve({{0, 0}})));
  EXPECT_EQ(error_of([&] { two.map_node_field(f, std::nullopt); }),
            "evolution: mapping a field needs a single-curve evolution, but this one has 2 curve(s)");
  const Evolution one({curve}, OutOfRange::Error);
  // Only the zone carrying T can be mapped.
  EXPECT_EQ(error_of([&] { one.map_node_field(f, std::nullopt); }),
            "evolution: the field has no component 'T' matching the abscissa type");
  // The same zone is listed twice to show that each entry gets its own result. At step 3, row 2 of
  // T is 3 + 2 = 5, which maps to 50.
  NodeField t;
  t.add_sub(f.subs()[0]);
  t.add_sub(f.subs()[0]);
  const NodeField mapped = one.map_node_field(t, std::nullopt);
  ASSERT_EQ(mapped.size(), 2u);
  EXPECT_EQ(mapped.subs()[1].read()->values()[2], 50.0);
  EXPECT_FALSE(mapped.subs()[0].same(mapped.subs()[1]));
}

TEST(EvolutionAggregate, TypeTextsReachEveryCurve) {
  const auto a = SubEvolutionHandle::make(scalar_curve({{0, 1}}));
  const auto b = SubEvolutionHandle::make(scalar_curve({{0, 2}}));
  const Evolution e = Evolution::pair(a, b);
  // The evolution is const, yet this works because the texts are stored in the curves behind the
  // handles; a and b therefore see each change, including the clearing with nullopt.
  e.set_abscissa_type("time");
  e.set_ordinate_type("force");
  EXPECT_EQ(*b.read()->abscissa_type(), "time");
  EXPECT_EQ(*e.ordinate_type(), "force");
  e.set_abscissa_type(std::nullopt);
  EXPECT_FALSE(a.read()->abscissa_type());
}

}  // namespace
