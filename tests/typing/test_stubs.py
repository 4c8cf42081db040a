"""The stub files shipped beside the compiled modules: present in the installed package and
in step with what the modules define where stubtest does not look (module attributes that
are not classes or functions, enumeration values, schema fields)."""

import ast
import enum
import importlib
import importlib.metadata
from pathlib import Path

import pytest

from compiled import PUBLIC as COMPILED


def stub_path(module_name):
    module = importlib.import_module(module_name)
    return Path(module.__file__).parent / (module_name.rsplit(".", 1)[1] + ".pyi")


def stub_tree(module_name):
    return ast.parse(stub_path(module_name).read_text(), filename=str(stub_path(module_name)))


def bound_names(body):
    """The names a stub's module or class body binds: definitions, annotations, assignments, imports."""
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            names.update((t.id, node) for t in node.targets if isinstance(t, ast.Name))
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(((alias.asname or alias.name).split(".")[0], node) for alias in node.names)
    return names


def stub_classes(module_name):
    return [node for node in stub_tree(module_name).body if isinstance(node, ast.ClassDef)]


def base_names(cls):
    return {base.id if isinstance(base, ast.Name) else ast.unparse(base) for base in cls.bases}


def test_installed_package_ships_the_stubs_and_the_marker():
    shipped = {str(f) for f in importlib.metadata.files("quenda")}
    expected = {name.replace(".", "/") + ".pyi" for name in COMPILED} | {"quenda/py.typed"}
    assert COMPILED and expected <= shipped


@pytest.mark.parametrize("module_name", COMPILED)
def test_stub_declares_every_module_attribute(module_name):
    module = importlib.import_module(module_name)
    runtime = {name for name in vars(module) if not name.startswith("__")}
    assert runtime - bound_names(stub_tree(module_name).body).keys() == set()


@pytest.mark.parametrize(
    "module_name", [name for name in COMPILED if any("Enum" in base_names(c) for c in stub_classes(name))]
)
def test_stub_enumerations_have_the_runtime_members_and_values(module_name):
    module = importlib.import_module(module_name)
    for cls in stub_classes(module_name):
        if "Enum" not in base_names(cls):
            continue
        declared = [
            (node.targets[0].id, ast.literal_eval(node.value)) for node in cls.body if isinstance(node, ast.Assign)
        ]
        runtime = getattr(module, cls.name)
        assert issubclass(runtime, enum.Enum)
        assert declared == [(member.name, member.value) for member in runtime], cls.name


def test_stub_schemas_have_the_runtime_fields():
    module_name = "quenda.core.websocket"
    module = importlib.import_module(module_name)
    schemas = [cls for cls in stub_classes(module_name) if "BaseModel" in base_names(cls)]
    assert {cls.name for cls in schemas} == {"WebSocketMessage", "ModelResponse"}
    for cls in schemas:
        # A field declared with a value ("= ...") has a default, as at run time.
        declared = [(node.target.id, node.value is None) for node in cls.body if isinstance(node, ast.AnnAssign)]
        fields = getattr(module, cls.name).model_fields
        assert declared == [(name, field.is_required()) for name, field in fields.items()], cls.name
