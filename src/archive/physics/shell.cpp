// Shell: fespace, shear (the thick shell's companion space), support, model.
#include "archive/physics_record.hpp"
#include "models/shell/shell.hpp"

namespace pym::archive {
namespace {

// A thick shell's shear space: LAGRANGE1 at the REDUCED points of the shell's own submesh.
void check_shear(const SubSpaceHandle& space, const std::optional<SubSpaceHandle>& shear, ShellModel model) {
  // The shear space and the model must agree both ways: Kirchhoff with a shear space fails, and so
  // does a thick shell without one.
  if (model == ShellModel::Kirchhoff) {
    if (shear) fail("Shell (kirchhoff): a Kirchhoff shell has no shear space");
    return;
  }
  if (!shear) fail("Shell (thick): the shear space is missing");
  // The handle is copied out and the read access to the shell's space ends with this statement,
  // before the shear space is read.
  const SubMeshHandle submesh = space.read()->submesh();
  const auto s = shear->read();
  if (!s->submesh().same(submesh) || s->interpolation() != Interpolation::LAGRANGE1 ||
      s->quadrature() != Quadrature::REDUCED) {
    fail("Shell (thick): the shear space is not LAGRANGE1/REDUCED on the shell's submesh");
  }
}

SubModelHandle shell_record(RecordIO& io) {
  using P = Shell;
  Fields<P> f(io);
  SubSpaceHandle space = f.space(&P::fespace);
  std::optional<SubSpaceHandle> shear = f.optional_space(&P::shear_space);
  SubMeshHandle support = f.submesh(&P::support);
  const auto model = f.variant<ShellModel>(2, &P::model);
  return f.build([&] {
    check_shell_space(*space.read(), model, "Shell");
    check_shell_quadrature(*space.read(), model, "Shell");
    // Needs shear intact, so it runs before the move into make below. The model, already bounded
    // to two values by variant, decides whether shear may be empty.
    check_shear(space, shear, model);
    check_domain(space, support, 3, "Shell");
    return SubModel::make<P>(space, support, std::move(shear), model);
  });
}

}  // namespace

extern constinit const PhysicsRecord kShellRecord{&kShellKind, shell_record};

}  // namespace pym::archive
