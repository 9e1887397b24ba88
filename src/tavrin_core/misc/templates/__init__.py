from .blueprint_base import BlueprintBase, SingletonInstance
from .kfp_blueprint import KfpBlueprintBase, KfpBlueprintComponent, KfpBlueprintPipeline
from .script_blueprint import ScriptBlueprint
