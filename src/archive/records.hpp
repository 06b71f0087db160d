// Payloads of the archive's records (shared blocks) and of its inline roots (aggregates).
//
// Encoders write an object's fields in declaration order; a handle field is written as its
// object number through the installed write scope, which deposits the referred object first.
// Decoders read the same fields, resolve handles through the installed read scope and rebuild
// the object through its container's restore path. The bytes are outside input: a decoded
// record that breaks an invariant of its container (lengths, ids, kinds, supports) is refused
// with an Error before anything uses it.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "archive/codec.hpp"
#include "containers/element_field.hpp"
#include "containers/evolution.hpp"
#include "containers/finite_element_space/finite_element_space.hpp"
#include "containers/mesh.hpp"
#include "containers/matrix/matrix.hpp"
#include "containers/node_field.hpp"
#include "atoms/coords.hpp"
#include "models/model.hpp"

namespace pym::archive {

// A handle written through the write scope (its record deposited when new).
void put(Writer& w, const CoordsHandle& h);
void put(Writer& w, const SubMeshHandle& h);
void put(Writer& w, const SubSpaceHandle& h);
void put(Writer& w, const SubNodeFieldHandle& h);
void put(Writer& w, const SubElementFieldHandle& h);
void put(Writer& w, const SubEvolutionHandle& h);
void put(Writer& w, const SubModelHandle& h);
void put(Writer& w, const SubMatrixHandle& h);

// Aggregate payloads (Inline roots).
void encode_aggregate(const Mesh& m, Writer& w);
void encode_aggregate(const FiniteElementSpace& f, Writer& w);
void encode_aggregate(const NodeField& f, Writer& w);
void encode_aggregate(const ElementField& f, Writer& w);
void encode_aggregate(const Evolution& e, Writer& w);
// Model and Matrix: their blocks in order (no cache, no assembled form, no factorization).
void encode_aggregate(std::span<const SubModelHandle> model_subs, Writer& w);
void encode_aggregate(std::span<const SubMatrixHandle> matrix_subs, Writer& w);

// Record decoders: the new object, its references resolved through the read scope. A "SubMesh"
// takes its node references (the Coords count starts at zero).
CoordsHandle decode_coords(Reader& r);
SubMeshHandle decode_submesh(Reader& r);
SubSpaceHandle decode_sub_space(Reader& r);
SubNodeFieldHandle decode_sub_node_field(Reader& r);
SubElementFieldHandle decode_sub_element_field(Reader& r);
SubEvolutionHandle decode_sub_evolution(Reader& r);
// A block as written: a literal one is checked as from_coo checks it, a computed one against the
// blocks its sub-model makes. Both seal their supports.
SubMatrixHandle decode_sub_matrix(Reader& r);

Mesh decode_mesh(Reader& r);
FiniteElementSpace decode_space(Reader& r);
NodeField decode_node_field(Reader& r);
ElementField decode_element_field(Reader& r);
Evolution decode_evolution(Reader& r);
std::vector<SubModelHandle> decode_model_subs(Reader& r);
std::vector<SubMatrixHandle> decode_matrix_subs(Reader& r);

}  // namespace pym::archive
